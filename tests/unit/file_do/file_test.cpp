#include "file_do/file.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_do/init.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace morva::file_do {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::ScopedWorkingDirectory;
using test::TempDir;
using test::WriteFile;
using utils::Json;
using utils::JsonMap;

// Sets the process's file mask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// A 64 KiB tmpfs filled up to its last page, so that any further write fails with "no space left
// on device". Unmounted when the object goes.
class FullTmpfs {
 public:
  explicit FullTmpfs(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~FullTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Call once the files of the case are in place.
  void fill() const {
    int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC);
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every test logs into a file of its own, so that the entries can be looked at.
class FileDoTest : public ::testing::Test {
 protected:
  void SetUp() override { freshLog(); }

  // Starts a log of its own, for each case of a table.
  void freshLog() {
    log_.emplace();  // the old capture ends before the new one starts the logger afresh
  }
  void TearDown() override {
    log_.reset();
    InstallSettings({});
  }

  // The entries in the file's own tab layout, without the time and caller fields.
  std::string logText() const {
    std::string text;
    for (const auto& entry : log_->entries()) text += "\t" + entry.level + "\t" + entry.message + "\n";
    return text;
  }

  // Whether an entry of the level holds exactly this message (on its first line).
  bool logged(std::string_view level, const std::string& message) const {
    for (const auto& entry : log_->at(std::string(level))) {
      if (entry.firstLine() == message) return true;
    }
    return false;
  }

  bool anyError() const { return !log_->at("ERROR").empty(); }

  TempDir dir_;
  std::optional<test::LogCapture> log_;
};

// --- UpgradeInitJson ---------------------------------------------------------------------------

class UpgradeInitJsonTest : public FileDoTest {
 protected:
  void writeInit(const std::string& content) { WriteFile(dir_ / "conf/init.json", content); }
  std::string readInit() const { return ReadFile(dir_ / "conf/init.json"); }
};

TEST_F(UpgradeInitJsonTest, ReplacesAHeldKeyAndRewritesSortedTabIndentedWithoutFinalLineEnd) {
  writeInit(R"({"SleepTime":60000000000,"ServerAddress":"http://10.0.0.1:8080","InterName":"eth0",)"
            R"("Nested":{"z":[1,2.5],"a":true}})");
  ScopedWorkingDirectory cwd(dir_.path());

  auto result = UpgradeInitJson({{"ServerAddress", "http://10.0.0.2:8080/api?a=1&b=2"}});

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "OK");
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
  auto reread = utils::ParseJsonObject(readInit());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->at("ServerAddress"), "http://10.0.0.2:8080/api?a=1&b=2");
  EXPECT_TRUE(logged("INFO", "UpgradeInitJson Start."));
  EXPECT_TRUE(logged("INFO", "解码init.json成功。"));
  EXPECT_TRUE(logged("INFO", "init.json修改完成!"));
  EXPECT_FALSE(anyError());
  EXPECT_EQ(namesIn(dir_ / "conf"), std::set<std::string>{"init.json"});  // no temporary file left
  EXPECT_EQ(Live().ServerAddress.Get(), "");  // the value in memory is the caller's business
}

TEST_F(UpgradeInitJsonTest, IgnoresMissingAndNullKeysAndReadsOnlyTheFirstValue) {
  writeInit("{\"b\":\"x\",\"a\":null}\n{\"c\":1} trailing words");
  ScopedWorkingDirectory cwd(dir_.path());

  auto result = UpgradeInitJson({{"a", "new"}, {"c", "new"}});

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "OK");
  EXPECT_EQ(readInit(), "{\n\t\"a\": null,\n\t\"b\": \"x\"\n}");
}

TEST_F(UpgradeInitJsonTest, AnUpdateThatWouldStopTheNextStartIsRefusedWhole) {
  const std::string old = R"({"Browser":"","ServerAddress":"http://s","SleepTime":60000000000,"UrlHelp":""})";
  struct Case {
    JsonMap update;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {{{"SleepTime", "soon"}}, "the key \"SleepTime\" must hold a JSON number"},
      {{{"ServerAddress", "http://t"}, {"Browser", nullptr}}, "the key \"Browser\" must hold a JSON string"},
      {{{"ServerAddress", 12}}, "the key \"ServerAddress\" must hold a JSON string"},
      {{{"SleepTime", 5e9}, {"ServerAddress", "http://t"}}, ""},
      {{{"UrlHelp", 5}, {"Unknown", nullptr}}, ""},  // optional and unknown keys take any value
  };
  ScopedWorkingDirectory cwd(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    freshLog();
    writeInit(old);
    auto result = UpgradeInitJson(c.update);
    if (c.refusal.empty()) {
      EXPECT_TRUE(result.has_value());
      EXPECT_NE(readInit(), old);
      continue;
    }
    EXPECT_EQ(result, std::unexpected(c.refusal));
    EXPECT_EQ(readInit(), old) << "nothing is written";
    EXPECT_TRUE(logged("ERROR", "init.json更新被拒绝: " + c.refusal));
  }
}

TEST_F(UpgradeInitJsonTest, MissingFileIsReportedAndNotCreated) {
  fs::create_directories(dir_ / "conf");
  ScopedWorkingDirectory cwd(dir_.path());

  auto result = UpgradeInitJson({{"ServerAddress", "http://x"}});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "open conf/init.json: no such file or directory");
  EXPECT_TRUE(logged("ERROR", "打开init.json失败: open conf/init.json: no such file or directory"));
  EXPECT_FALSE(fs::exists(dir_ / "conf/init.json"));
}

TEST_F(UpgradeInitJsonTest, UndecodableContentIsReportedAndLeftAsItIs) {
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
    std::jthread a(updater, "A", std::ref(failuresA));
    std::jthread b(updater, "B", std::ref(failuresB));
  }

  EXPECT_EQ(failuresA, std::vector<std::string>{});
  EXPECT_EQ(failuresB, std::vector<std::string>{});
  auto values = utils::ParseJsonObject(readInit());
  ASSERT_TRUE(values.has_value()) << readInit();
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
  std::set<std::string> before = namesIn(dir_ / "conf");
  ScopedWorkingDirectory cwd(dir_.path());

  auto result = UpgradeInitJson({{"ServerAddress", "http://new-address-that-needs-room"}});

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "write conf/init.json: no space left on device");
  EXPECT_TRUE(logged("ERROR", "再次打开 init.json失败: write conf/init.json: no space left on device"));
  EXPECT_EQ(logText().find("init.json修改完成!"), std::string::npos);
  EXPECT_EQ(readInit(), old);
  EXPECT_EQ(namesIn(dir_ / "conf"), before);
}

TEST_F(FileDoTest, OnlyTemporariesOfOurOwnNamingAreRemovedAtStart) {
  for (const char* name : {".init.json.tmpAbCdEf12", ".programs.json.tmp00000000", "init.json", ".init.json.tmp",
                           "init.json.tmpAbCdEf12", ".init.json.tmpAbCdEf1", ".init.json.tmpAbCdEf1-", ".hidden"})
    WriteFile(dir_ / "conf" / name, "x");
  fs::create_directories(dir_ / "conf/.dir.tmpAbCdEf12");
  RemoveStaleTemporaries((dir_ / "conf").string());
  EXPECT_EQ(namesIn(dir_ / "conf"),
            (std::set<std::string>{"init.json", ".init.json.tmp", "init.json.tmpAbCdEf12", ".init.json.tmpAbCdEf1",
                                   ".init.json.tmpAbCdEf1-", ".hidden", ".dir.tmpAbCdEf12"}));
  EXPECT_TRUE(
      logged("INFO", "removed a temporary file left behind: " + (dir_ / "conf/.init.json.tmpAbCdEf12").string()));
}

// --- ReWriteInterName, ChangeInitJsonMap --------------------------------------------------------

TEST_F(FileDoTest, ReWriteInterNameWritesTheStartupCopyWithEarlierChanges) {
  fs::create_directories(dir_ / "conf");
  AgentSettings settings;
  settings.Con.ProgramPath = dir_.str() + "/";
  settings.atStart.InitJson = JsonMap{{"ServerAddress", "http://s&t"}, {"InterName", ""}, {"SleepTime", 5e9}};
  InstallSettings(std::move(settings));

  ChangeInitJsonMap("Frawork", "x86-deb");
  EXPECT_FALSE(fs::exists(dir_ / "conf/init.json"));  // nothing reaches the disk on its own
  ReWriteInterName("enp3s0");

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

// --- SaveFile, SaveJson, SaveJsonFormat ---------------------------------------------------------

TEST_F(FileDoTest, SaveJsonWritesOneLineAndSaveJsonFormatTabIndented) {
  Json value = JsonMap{{"b", 1.0}, {"a", "x&y<z>"}, {"n", JsonMap{{"c", Json::array({1.0, "t"})}}}};
  WriteFile(dir_ / "compact.json", std::string(500, '#'));  // a longer old file leaves nothing behind

  SaveJson((dir_ / "compact.json").string(), value);
  SaveJsonFormat((dir_ / "indented.json").string(), value);

  EXPECT_EQ(ReadFile(dir_ / "compact.json"), "{\"a\":\"x\\u0026y\\u003cz\\u003e\",\"b\":1,\"n\":{\"c\":[1,\"t\"]}}\n");
  EXPECT_EQ(ReadFile(dir_ / "indented.json"),
            "{\n"
            "\t\"a\": \"x\\u0026y\\u003cz\\u003e\",\n"
            "\t\"b\": 1,\n"
            "\t\"n\": {\n"
            "\t\t\"c\": [\n"
            "\t\t\t1,\n"
            "\t\t\t\"t\"\n"
            "\t\t]\n"
            "\t}\n"
            "}\n");
  EXPECT_TRUE(logged("INFO", "Encoder success"));
  EXPECT_FALSE(anyError());
}

TEST_F(FileDoTest, UnencodableValueIsReportedAndTheOldFileKept) {
  WriteFile(dir_ / "p.json", "{\"old\":1}\n");
  Json value = JsonMap{{"bad", std::numeric_limits<double>::quiet_NaN()}};

  for (auto save : {&SaveJson, &SaveJsonFormat}) {
    freshLog();
    save((dir_ / "p.json").string(), value);
    EXPECT_NE(logText().find("\tERROR\t"), std::string::npos);
    EXPECT_NE(logText().find("\tEncoder failed. "), std::string::npos);
    EXPECT_EQ(logText().find("Encoder success"), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ / "p.json"), "{\"old\":1}\n");
  }
}

TEST_F(FileDoTest, SaveFileReplacesTheWholeContent) {
  WriteFile(dir_ / "jihuo.conf", "a much longer old line\nand another\n");
  SaveFile((dir_ / "jihuo.conf").string(), "browser http://x");
  EXPECT_EQ(ReadFile(dir_ / "jihuo.conf"), "browser http://x");
  EXPECT_FALSE(anyError());
}

TEST_F(FileDoTest, FileThatCannotBeCreatedIsReportedWithEachWritersWords) {
  struct Case {
    const char* writer;
    std::function<void(const std::string&)> save;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"SaveFile", [](const std::string& p) { SaveFile(p, "text"); }, "Create file failed. "},
      {"SaveJson",
       [](const std::string& p) {
         SaveJson(p, JsonMap{{"a", 1.0}});
       },
       "Create file failed. "},
      {"SaveJsonFormat",
       [](const std::string& p) {
         SaveJsonFormat(p, JsonMap{{"a", 1.0}});
       },
       "Create file failed."},
  };
  const std::string path = (dir_ / "missing/file.json").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    freshLog();
    c.save(path);
    EXPECT_TRUE(logged("ERROR", c.prefix + "open " + path + ": no such file or directory")) << logText();
    EXPECT_EQ(logText().find("Encoder success"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
  }
}

// --- WriteFileAtomically ------------------------------------------------------------------------

TEST_F(FileDoTest, AtomicWriteReplacesTheFileALinkNamesAndKeepsItsMode) {
  WriteFile(dir_ / "real.conf", "old content that is longer");
  ::chmod((dir_ / "real.conf").c_str(), 0640);
  fs::create_symlink("real.conf", dir_ / "link.conf");
  fs::create_symlink("later.conf", dir_ / "dangling.conf");

  ASSERT_TRUE(WriteFileAtomically((dir_ / "link.conf").string(), "new"));
  ASSERT_TRUE(WriteFileAtomically((dir_ / "dangling.conf").string(), "made", 0600));

  EXPECT_TRUE(fs::is_symlink(dir_ / "link.conf"));
  EXPECT_EQ(ReadFile(dir_ / "real.conf"), "new");
  EXPECT_EQ(modeOf(dir_ / "real.conf"), 0640u);
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.conf"));
  EXPECT_EQ(ReadFile(dir_ / "later.conf"), "made");
  EXPECT_EQ(modeOf(dir_ / "later.conf"), 0600u);
  EXPECT_EQ(namesIn(dir_.path()), (std::set<std::string>{"real.conf", "link.conf", "dangling.conf", "later.conf"}));
}

TEST_F(FileDoTest, AtomicWriteGivesANewFileItsModeLessTheMask) {
  ScopedUmask mask(027);
  ASSERT_TRUE(WriteFileAtomically((dir_ / "plain").string(), "x"));
  ASSERT_TRUE(WriteFileAtomically((dir_ / "script").string(), "y", 0755));
  EXPECT_EQ(modeOf(dir_ / "plain"), 0640u);
  EXPECT_EQ(modeOf(dir_ / "script"), 0750u);
}

TEST_F(FileDoTest, FailedAtomicWriteLeavesNothingBehind) {
  fs::create_directories(dir_ / "adir");
  auto intoMissing = WriteFileAtomically((dir_ / "none/x").string(), "x");
  auto ontoDirectory = WriteFileAtomically((dir_ / "adir").string(), "x");

  ASSERT_FALSE(intoMissing.has_value());
  EXPECT_EQ(intoMissing.error(), "open " + (dir_ / "none/x").string() + ": no such file or directory");
  ASSERT_FALSE(ontoDirectory.has_value());
  EXPECT_EQ(ontoDirectory.error(), "open " + (dir_ / "adir").string() + ": is a directory");
  EXPECT_TRUE(fs::is_directory(dir_ / "adir"));
  EXPECT_EQ(namesIn(dir_.path()), std::set<std::string>{"adir"});
}

TEST_F(FileDoTest, AtomicWriteOnAFullDiskKeepsTheOldFile) {
  FullTmpfs disk(dir_ / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  WriteFile(dir_ / "disk/programs.json", "[\"old\"]\n");
  ASSERT_NO_FATAL_FAILURE(disk.fill());

  SaveJson((dir_ / "disk/programs.json").string(), Json::array({"new", "list"}));

  EXPECT_TRUE(logged(
      "ERROR", "Create file failed. write " + (dir_ / "disk/programs.json").string() + ": no space left on device"));
  EXPECT_EQ(ReadFile(dir_ / "disk/programs.json"), "[\"old\"]\n");
  EXPECT_EQ(namesIn(dir_ / "disk"), (std::set<std::string>{"programs.json", "filler"}));
}

// --- GetFile, GreateFolder, isExist -------------------------------------------------------------

TEST_F(FileDoTest, GetFileGivesTheBytesOrLogsTheFailure) {
  WriteFile(dir_ / "bin", std::string("a\0b\n", 4));
  EXPECT_EQ(GetFile((dir_ / "bin").string()), std::string("a\0b\n", 4));
  EXPECT_FALSE(anyError());

  const std::string missing = (dir_ / "missing.conf").string();
  EXPECT_EQ(GetFile(missing), "");
  EXPECT_TRUE(logged("ERROR", "open " + missing + ": no such file or directory"));
}

TEST_F(FileDoTest, GreateFolderMakesEveryMissingParent) {
  ScopedUmask mask(022);
  GreateFolder((dir_ / "download/pkg/1.0").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "download/pkg/1.0"));
  EXPECT_EQ(modeOf(dir_ / "download/pkg/1.0"), 0755u);
  GreateFolder((dir_ / "download/pkg/1.0").string());  // already there
  EXPECT_FALSE(anyError());
}

TEST_F(FileDoTest, GreateFolderLeavesAPlainFileAndReportsAFileInTheWay) {
  WriteFile(dir_ / "plain", "content");
  GreateFolder((dir_ / "plain").string());
  EXPECT_EQ(ReadFile(dir_ / "plain"), "content");
  EXPECT_FALSE(anyError());

  GreateFolder((dir_ / "plain/sub").string());
  EXPECT_TRUE(logged("ERROR", "mkdir " + (dir_ / "plain").string() + ": not a directory"));
  EXPECT_EQ(ReadFile(dir_ / "plain"), "content");
}

TEST_F(FileDoTest, IsExistLogsOnlyUnexpectedFailures) {
  WriteFile(dir_ / "f", "");
  EXPECT_TRUE(isExist((dir_ / "f").string()));
  EXPECT_FALSE(isExist((dir_ / "nope").string()));
  EXPECT_FALSE(isExist((dir_ / "f/below").string()));
  EXPECT_FALSE(anyError());

  const std::string tooLong = (dir_ / std::string(300, 'n')).string();
  EXPECT_FALSE(isExist(tooLong));
  EXPECT_TRUE(logged("ERROR", "stat " + tooLong + ": file name too long"));
}

// --- ReadFileAndFilter --------------------------------------------------------------------------

TEST_F(FileDoTest, ReadFileAndFilterFindsTheValueOfTheKeyLine) {
  const std::string osRelease = std::string(MORVA_FIXTURES) + "/file_do/os-release";
  const std::string cpuinfo = std::string(MORVA_FIXTURES) + "/file_do/cpuinfo";
  const std::string longLine = "LONG=" + std::string(200000, 'x') + "\nAFTER=v\n";
  struct Case {
    std::string file;  // a path, or the content of a file written for the case
    bool inlineContent;
    std::string key, separator, remove, expected;
  };
  const std::vector<Case> cases = {
      {osRelease, false, "PRETTY_NAME", "=", "\"", "Debian GNU/Linux 12 (bookworm)\n"},
      {osRelease, false, "NAME", "=", "\"", "Debian GNU/Linux\n"},
      {osRelease, false, "VERSION_ID", "=", "", "\"12\"\n"},
      {osRelease, false, "ABSENT", "=", "", ""},
      {cpuinfo, false, "MODELNAME", ":", "", " Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n"},
      {cpuinfo, false, "MODEL", ":", "", " 85\n"},
      {cpuinfo, false, "CPUMHZ", ":", "", " 2400.000\n"},
      {"KEY=a=b\n", true, "KEY", "=", "", "a"},                  // up to the next separator
      {"x=1\nNOSEP\nNOSEP=late\n", true, "NOSEP", "=", "", ""},  // the matching line decides
      {"A=1\nLAST=x", true, "LAST", "=", "", ""},                // no line end: not examined
      {"Win Key\r = v\r\n", true, "WINKEY", "=", "", " v\r\n"},
      {"\f p r e t t y_name\t=\"Y\"\n", true, "PRETTY_NAME", "=", "\"", "Y\n"},
      {"a::b::c\n", true, "A", "::", "", "b"},
      {"K=xxabxxab\n", true, "K", "=", "ab", "xxxx\n"},
      {"", true, "K", "=", "", ""},
      {longLine, true, "AFTER", "=", "", "v\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + " key " + c.key);
    std::string path = c.file;
    if (c.inlineContent) {
      path = (dir_ / ("case" + std::to_string(i))).string();
      WriteFile(path, c.file);
    }
    EXPECT_EQ(ReadFileAndFilter(path, c.key, c.separator, c.remove), c.expected);
  }
  WriteFile(dir_ / "long", longLine);
  EXPECT_EQ(ReadFileAndFilter((dir_ / "long").string(), "LONG", "=", ""), std::string(200000, 'x') + "\n");
  EXPECT_FALSE(anyError());
}

TEST_F(FileDoTest, ReadFileAndFilterReportsOpenAndReadFailures) {
  const std::string missing = (dir_ / "os-release").string();
  EXPECT_EQ(ReadFileAndFilter(missing, "PRETTY_NAME", "=", "\""), "");
  EXPECT_TRUE(logged("ERROR", "无法打开文件: open " + missing + ": no such file or directory"));

  // A directory opens but cannot be read: logged once, and the call returns.
  EXPECT_EQ(ReadFileAndFilter(dir_.str(), "PRETTY_NAME", "=", "\""), "");
  EXPECT_TRUE(logged("ERROR", "读取文件时出错: read " + dir_.str() + ": is a directory"));
}

}  // namespace
}  // namespace morva::file_do
