/*
 * Checks how changes reach conf/init.json along two paths. UpgradeInitJson reads the file from the
 * working directory, changes keys it already holds, and replaces it, leaving the settings in
 * memory alone. ChangeInitJsonMap and ReWriteInterName work from the copy in memory instead, and
 * only the second one writes it out. Refused, unreadable and failed updates must leave the file
 * byte for byte as it was, with the returned error repeated in the log.
 */
#include "file_do/initJson.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file_do/init.hpp"
#include "support/file_do_fixture.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace morva::file_do {
namespace {

namespace fs = std::filesystem;
using test::FileDoTest;
using test::FullTmpfs;
using test::NamesIn;
using test::ReadFile;
using test::ScopedWorkingDirectory;
using test::WriteFile;
using utils::JsonMap;

// --- UpgradeInitJson ---------------------------------------------------------------------------

class UpgradeInitJsonTest : public FileDoTest {
 protected:
  void writeInit(const std::string& content) { WriteFile(dir_ / "conf/init.json", content); }
  std::string readInit() const { return ReadFile(dir_ / "conf/init.json"); }
};

TEST_F(UpgradeInitJsonTest, ReplacesAHeldKeyAndRewritesSortedTabIndentedWithoutFinalLineEnd) {
  // The keys are out of order and on one line, so the rewrite has to sort and indent them, at the
  // nested level too.
  writeInit(R"({"SleepTime":60000000000,"ServerAddress":"http://10.0.0.1:8080","InterName":"eth0",)"
            R"("Nested":{"z":[1,2.5],"a":true}})");
  // UpgradeInitJson uses the relative path conf/init.json, so the working directory has to point
  // at dir_ for the whole call.
  ScopedWorkingDirectory cwd(dir_.path());

  auto result = UpgradeInitJson({{"ServerAddress", "http://10.0.0.2:8080/api?a=1&b=2"}});

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "OK");
  // The text ends at the closing brace, whereas ReWriteInterName ends the same file with a line
  // end. The large SleepTime must keep its digits and not turn into an exponent form.
  EXPECT_EQ(readInit(),
            "{\n"
            "\t\"InterName\": \"eth0\",\n"
            "\t\"Nested\": {\n"
            "\t\t\"a\": true,\n"
            "\t\t\"z\": [\n"
            "\t\t\t1,\n"
            "\t\t\t2.5\n"
            "\t\t]\n"
            "\t},\n"
            "\t\"ServerAddress\": \"http://10.0.0.2:8080/api?a=1\\u0026b=2\",\n"
            "\t\"SleepTime\": 60000000000\n"
            "}");
  // The & is stored as an escape, so parsing the file again shows that a reader still gets the
  // address that was passed in.
  auto reread = utils::ParseJsonObject(readInit());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->at("ServerAddress"), "http://10.0.0.2:8080/api?a=1&b=2");
  EXPECT_TRUE(logged("INFO", "UpgradeInitJson Start."));
  EXPECT_TRUE(logged("INFO", "解码init.json成功。"));
  EXPECT_TRUE(logged("INFO", "init.json修改完成!"));
  EXPECT_FALSE(anyError());
  EXPECT_EQ(NamesIn(dir_ / "conf"), std::set<std::string>{"init.json"});  // no temporary file left
  EXPECT_EQ(Live().ServerAddress.Get(), "");  // the value in memory is the caller's business
}

TEST_F(UpgradeInitJsonTest, IgnoresMissingAndNullKeysAndReadsOnlyTheFirstValue) {
  // Neither update applies: "a" is held but null, and "c" appears only in a second JSON value. The
  // call still answers OK and rewrites the file from the first value, which drops everything after
  // it.
  writeInit("{\"b\":\"x\",\"a\":null}\n{\"c\":1} trailing words");
  ScopedWorkingDirectory cwd(dir_.path());

  auto result = UpgradeInitJson({{"a", "new"}, {"c", "new"}});

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "OK");
  EXPECT_EQ(readInit(), "{\n\t\"a\": null,\n\t\"b\": \"x\"\n}");
}

TEST_F(UpgradeInitJsonTest, AnUpdateThatWouldStopTheNextStartIsRefusedWhole) {
  // Written on one line, so even an update that changed no value would alter the text through the
  // indentation. That lets the accepted cases be told from the refused ones by comparing the file.
  const std::string old = R"({"Browser":"","ServerAddress":"http://s","SleepTime":60000000000,"UrlHelp":""})";
  struct Case {
    JsonMap update;
    std::string refusal;  // empty: accepted
  };
  // Several cases pair a good key with a bad one: a valid ServerAddress must not be saved when
  // Browser is null or SleepTime is -1. The type check and the range check have their own
  // messages.
  const Case cases[] = {
      {{{"SleepTime", "soon"}}, "the key \"SleepTime\" must hold a JSON number"},
      {{{"ServerAddress", "http://t"}, {"Browser", nullptr}}, "the key \"Browser\" must hold a JSON string"},
      {{{"ServerAddress", 12}}, "the key \"ServerAddress\" must hold a JSON string"},
      {{{"SleepTime", -1}, {"ServerAddress", "http://t"}}, "the key \"SleepTime\" must hold a number of 0 or more"},
      {{{"SleepTime", 5e9}, {"ServerAddress", "http://t"}}, ""},
      {{{"UrlHelp", 5}, {"Unknown", nullptr}}, ""},  // optional and unknown keys take any value
  };
  ScopedWorkingDirectory cwd(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    freshLog();
    // Restored in each round, because an accepted update rewrites the file.
    writeInit(old);
    auto result = UpgradeInitJson(c.update);
    if (c.refusal.empty()) {
      EXPECT_TRUE(result.has_value());
      EXPECT_NE(readInit(), old);
      continue;
    }
    // Compares the failure state and the exact text at once; a successful result would be unequal.
    EXPECT_EQ(result, std::unexpected(c.refusal));
    EXPECT_EQ(readInit(), old) << "nothing is written";
    EXPECT_TRUE(logged("ERROR", "init.json update refused: " + c.refusal));
  }
}

TEST(StartupBreakingUpdate, SleepTimeMustBeANumberNotBelowZero) {
  // As the update arrives, in JSON text: the pause is nanoseconds, so a fraction is a pause.
  const std::string belowZero = "the key \"SleepTime\" must hold a number of 0 or more";
  // The sign is judged on the number as given: -0.5 is refused although cutting it to whole
  // nanoseconds would give 0. Negative zero compares equal to 0 and passes, and there is no upper
  // limit, so 1e300 passes too.
  const std::pair<std::string, std::string> cases[] = {
      {"-1", belowZero},
      {"-1e300", belowZero},
      {"-0.5", belowZero},
      {"-0", ""},
      {"0", ""},
      {"1.5", ""},
      {"6e10", ""},
      {"1e300", ""},
      {"\"soon\"", "the key \"SleepTime\" must hold a JSON number"},
  };
  for (const auto& [value, refusal] : cases) {
    SCOPED_TRACE(value);
    auto update = utils::ParseJsonObject("{\"SleepTime\":" + value + "}");
    ASSERT_TRUE(update.has_value());
    // No value means no objection, which value_or turns into the empty string used in the table.
    EXPECT_EQ(StartupBreakingUpdate(*update).value_or(""), refusal);
  }
}

TEST_F(UpgradeInitJsonTest, MissingFileIsReportedAndNotCreated) {
  // The directory exists, so the missing file is the only cause of the failure.
  fs::create_directories(dir_ / "conf");
  ScopedWorkingDirectory cwd(dir_.path());

  auto result = UpgradeInitJson({{"ServerAddress", "http://x"}});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "open conf/init.json: no such file or directory");
  EXPECT_TRUE(logged("ERROR", "打开init.json失败: open conf/init.json: no such file or directory"));
  EXPECT_FALSE(fs::exists(dir_ / "conf/init.json"));
}

TEST_F(UpgradeInitJsonTest, UndecodableContentIsReportedAndLeftAsItIs) {
  // Covers broken syntax, an empty file, text that is cut short, and valid JSON that is not an
  // object. Such a file is not replaced by a new object; its content stays.
  for (std::string content : {"garbage{", "", "[1,2]", "null", "\"text\"", "{\"a\":"}) {
    SCOPED_TRACE("content: " + content);
    freshLog();
    writeInit(content);
    ScopedWorkingDirectory cwd(dir_.path());

    auto result = UpgradeInitJson({{"a", "1"}});

    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
    EXPECT_TRUE(logged("ERROR", "解码init.json失败: " + result.error()));
    EXPECT_EQ(logText().find("init.json修改完成!"), std::string::npos);
    EXPECT_EQ(readInit(), content);
  }
}

TEST_F(UpgradeInitJsonTest, ReadFailureIsADecodeFailure) {
  // A directory in place of the file can be opened for reading but not read. The error therefore
  // arrives after the open step and carries the decode prefix in the log.
  fs::create_directories(dir_ / "conf/init.json");
  ScopedWorkingDirectory cwd(dir_.path());

  auto result = UpgradeInitJson({{"a", "1"}});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "read conf/init.json: is a directory");
  EXPECT_TRUE(logged("ERROR", "解码init.json失败: read conf/init.json: is a directory"));
}

TEST_F(UpgradeInitJsonTest, ConcurrentCallsKeepEveryChange) {
  writeInit(R"({"A":"start","B":"start","C":"untouched"})");
  ScopedWorkingDirectory cwd(dir_.path());
  constexpr int kRounds = 40;

  // Between its own calls a task must always find its last value: a lost update shows at once.
  auto updater = [this](std::string key, std::vector<std::string>& failures) {
    for (int i = 0; i < kRounds; ++i) {
      // The first round has no earlier value of its own to look for, as the file still holds
      // "start". From then on round i expects the value of round i - 1, for example A4 in round 5.
      // A file that does not parse counts as a loss too, so readers must never meet a half-written
      // one.
      if (i > 0) {
        auto seen = utils::ParseJsonObject(readInit());
        std::string expected = key + std::to_string(i - 1);
        if (!seen || !seen->contains(key) || seen->at(key) != expected) failures.push_back("lost " + expected);
      }
      auto result = UpgradeInitJson({{key, key + std::to_string(i)}});
      if (!result) failures.push_back(result.error());
    }
  };
  std::vector<std::string> failuresA, failuresB;
  {
    // The threads join at the end of this block, before the lists are read. Each thread has its
    // own list, so no lock is needed, and std::ref is required because a thread copies its
    // arguments.
    std::jthread a(updater, "A", std::ref(failuresA));
    std::jthread b(updater, "B", std::ref(failuresB));
  }

  EXPECT_EQ(failuresA, std::vector<std::string>{});
  EXPECT_EQ(failuresB, std::vector<std::string>{});
  auto values = utils::ParseJsonObject(readInit());
  ASSERT_TRUE(values.has_value()) << readInit();
  // Forty rounds count from 0, so the last value is 39. With each task changing only its own key,
  // both final values survive only if reading and writing form one step that calls cannot
  // interleave.
  EXPECT_EQ(values->at("A"), "A39");
  EXPECT_EQ(values->at("B"), "B39");
  EXPECT_EQ(values->at("C"), "untouched");
}

TEST_F(UpgradeInitJsonTest, FailedWriteKeepsTheOldContentWhole) {
  FullTmpfs disk(dir_ / "conf");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string old = R"({"ServerAddress":"http://old","SleepTime":1})";
  writeInit(old);
  ASSERT_NO_FATAL_FAILURE(disk.fill());
  // Taken after the disk is filled, so the filler is part of the expected listing and a leftover
  // temporary file would stand out.
  std::set<std::string> before = NamesIn(dir_ / "conf");
  ScopedWorkingDirectory cwd(dir_.path());

  auto result = UpgradeInitJson({{"ServerAddress", "http://new-address-that-needs-room"}});

  ASSERT_FALSE(result.has_value());
  // The message names the target file, and the failure comes from the write step, not from
  // opening.
  EXPECT_EQ(result.error(), "write conf/init.json: no space left on device");
  EXPECT_TRUE(logged("ERROR", "再次打开 init.json失败: write conf/init.json: no space left on device"));
  EXPECT_EQ(logText().find("init.json修改完成!"), std::string::npos);
  EXPECT_EQ(readInit(), old);
  EXPECT_EQ(NamesIn(dir_ / "conf"), before);
}

// --- ReWriteInterName, ChangeInitJsonMap --------------------------------------------------------

TEST_F(FileDoTest, ReWriteInterNameWritesTheStartupCopyWithEarlierChanges) {
  fs::create_directories(dir_ / "conf");
  AgentSettings settings;
  // This test leaves the working directory alone, so the file is found through ProgramPath, which
  // carries its own final slash.
  settings.Con.ProgramPath = dir_.str() + "/";
  settings.atStart.InitJson = JsonMap{{"ServerAddress", "http://s&t"}, {"InterName", ""}, {"SleepTime", 5e9}};
  InstallSettings(std::move(settings));

  ChangeInitJsonMap("Frawork", "x86-deb");
  EXPECT_FALSE(fs::exists(dir_ / "conf/init.json"));  // nothing reaches the disk on its own
  ReWriteInterName("enp3s0");

  // The name has to change in two places: the live value and the JSON copy from which the file is
  // written. The earlier Frawork change reaches the disk with it.
  EXPECT_EQ(Live().InterName.Get(), "enp3s0");
  EXPECT_EQ(Live().InitJson.Get().at("InterName"), "enp3s0");
  EXPECT_EQ(ReadFile(dir_ / "conf/init.json"),
            "{\n"
            "\t\"Frawork\": \"x86-deb\",\n"
            "\t\"InterName\": \"enp3s0\",\n"
            "\t\"ServerAddress\": \"http://s\\u0026t\",\n"
            "\t\"SleepTime\": 5000000000\n"
            "}\n");
}

}  // namespace
}  // namespace morva::file_do
