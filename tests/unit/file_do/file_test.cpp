/*
 * Runs the file helpers on real files below the fixture's dir_ and judges each call by what it
 * leaves there and, in most tests, by its log lines. The savers return nothing, so the log and the
 * disk are the evidence for them, while WriteFileAtomically hands its error back as a value.
 * Failed writes must leave the old bytes and no stray names, which is why several tests compare
 * the full directory listing. Log checks look at text gathered so far, so loops call freshLog()
 * before each round.
 */
#include "file_do/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
using test::WriteFile;
using utils::Json;
using utils::JsonMap;

// Sets the process's file mask for the life of the object.
class ScopedUmask {
 public:
  // umask() returns the mask it replaces, so one call both sets the new mask and saves the old
  // one. The mask belongs to the whole process, so the object must outlive the calls whose modes
  // are checked.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits, so that the result compares directly with a literal such as 0640u.
  // The set-id and sticky bits stay in and would show as a mismatch.
  return st.st_mode & 07777;
}

TEST_F(FileDoTest, OnlyTemporariesOfOurOwnNamingAreRemovedAtStart) {
  // Only the first two names fit the pattern: a leading dot, a name, ".tmp" and exactly eight
  // letters or digits. The others miss by one detail each, for example seven characters after
  // ".tmp", or seven and a hyphen.
  for (const char* name : {".init.json.tmpAbCdEf12", ".programs.json.tmp00000000", "init.json", ".init.json.tmp",
                           "init.json.tmpAbCdEf12", ".init.json.tmpAbCdEf1", ".init.json.tmpAbCdEf1-", ".hidden"})
    WriteFile(dir_ / "conf" / name, "x");
  // The name fits the pattern but belongs to a directory, which must survive: the cleanup has to
  // look at the file type as well as the name.
  fs::create_directories(dir_ / "conf/.dir.tmpAbCdEf12");
  RemoveStaleTemporaries((dir_ / "conf").string());
  EXPECT_EQ(NamesIn(dir_ / "conf"),
            (std::set<std::string>{"init.json", ".init.json.tmp", "init.json.tmpAbCdEf12", ".init.json.tmpAbCdEf1",
                                   ".init.json.tmpAbCdEf1-", ".hidden", ".dir.tmpAbCdEf12"}));
  EXPECT_TRUE(
      logged("INFO", "removed a temporary file left behind: " + (dir_ / "conf/.init.json.tmpAbCdEf12").string()));
}

// --- SaveFile, SaveJson, SaveJsonFormat ---------------------------------------------------------

TEST_F(FileDoTest, SaveJsonWritesOneLineAndSaveJsonFormatTabIndented) {
  // The keys are given out of order and the number as 1.0, so the output shows that keys are
  // sorted and that a whole double is written as 1.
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
  // JSON has no form for NaN, so encoding fails. The old file can only survive if the value is
  // encoded before the target is touched.
  Json value = JsonMap{{"bad", std::numeric_limits<double>::quiet_NaN()}};

  // Both functions have the same signature, so the list deduces to one pointer type. The fresh log
  // keeps the first writer's messages from satisfying the checks on the second.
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
  // The text is stored exactly as given: unlike the JSON writers, SaveFile adds no line end.
  EXPECT_EQ(ReadFile(dir_ / "jihuo.conf"), "browser http://x");
  EXPECT_FALSE(anyError());
}

TEST_F(FileDoTest, FileThatCannotBeCreatedIsReportedWithEachWritersWords) {
  struct Case {
    const char* writer;
    std::function<void(const std::string&)> save;
    std::string prefix;
  };
  // The prefixes are part of the expected log text and differ by one blank: SaveJsonFormat has
  // none after the full stop, so its line reads "failed.open" while the other two read "failed.
  // open".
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
  // The parent directory does not exist, so the open fails. The last check of the loop makes sure
  // that no writer creates the parent as a side effect.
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
  // Both link targets are relative, so they resolve against the directory of the link and not the
  // working directory. The second one names a file that does not exist yet.
  fs::create_symlink("real.conf", dir_ / "link.conf");
  fs::create_symlink("later.conf", dir_ / "dangling.conf");

  ASSERT_TRUE(WriteFileAtomically((dir_ / "link.conf").string(), "new"));
  ASSERT_TRUE(WriteFileAtomically((dir_ / "dangling.conf").string(), "made", 0600));

  // Renaming a temporary file onto the link's own path would replace the link with a plain file.
  // The writer therefore has to find the link's target first and replace that, even when the
  // target is still to be made.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.conf"));
  EXPECT_EQ(ReadFile(dir_ / "real.conf"), "new");
  EXPECT_EQ(modeOf(dir_ / "real.conf"), 0640u);
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.conf"));
  EXPECT_EQ(ReadFile(dir_ / "later.conf"), "made");
  EXPECT_EQ(modeOf(dir_ / "later.conf"), 0600u);
  EXPECT_EQ(NamesIn(dir_.path()), (std::set<std::string>{"real.conf", "link.conf", "dangling.conf", "later.conf"}));
}

TEST_F(FileDoTest, AtomicWriteGivesANewFileItsModeLessTheMask) {
  // The mask takes bits away from the requested mode: 0755 without 027 is 0750. The file written
  // without a mode argument must end at 0640 under the same mask.
  ScopedUmask mask(027);
  ASSERT_TRUE(WriteFileAtomically((dir_ / "plain").string(), "x"));
  ASSERT_TRUE(WriteFileAtomically((dir_ / "script").string(), "y", 0755));
  EXPECT_EQ(modeOf(dir_ / "plain"), 0640u);
  EXPECT_EQ(modeOf(dir_ / "script"), 0750u);
}

TEST_F(FileDoTest, FailedAtomicWriteLeavesNothingBehind) {
  fs::create_directories(dir_ / "adir");
  // Two different failures: a parent that is missing, and a target that is a directory. Both
  // messages must name the path the caller passed, not that of a temporary file.
  auto intoMissing = WriteFileAtomically((dir_ / "none/x").string(), "x");
  auto ontoDirectory = WriteFileAtomically((dir_ / "adir").string(), "x");

  ASSERT_FALSE(intoMissing.has_value());
  EXPECT_EQ(intoMissing.error(), "open " + (dir_ / "none/x").string() + ": no such file or directory");
  ASSERT_FALSE(ontoDirectory.has_value());
  EXPECT_EQ(ontoDirectory.error(), "open " + (dir_ / "adir").string() + ": is a directory");
  EXPECT_TRUE(fs::is_directory(dir_ / "adir"));
  EXPECT_EQ(NamesIn(dir_.path()), std::set<std::string>{"adir"});
}

TEST_F(FileDoTest, AtomicWriteOnAFullDiskKeepsTheOldFile) {
  FullTmpfs disk(dir_ / "disk");
  // Mounting needs rights that a test run may lack, so the test is skipped there instead of
  // failing.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  WriteFile(dir_ / "disk/programs.json", "[\"old\"]\n");
  // The old file is written before this call, while there is still room. If filling fails the test
  // stops here, since a later write could then succeed and the checks would mean nothing.
  ASSERT_NO_FATAL_FAILURE(disk.fill());

  SaveJson((dir_ / "disk/programs.json").string(), Json::array({"new", "list"}));

  EXPECT_TRUE(logged(
      "ERROR", "Create file failed. write " + (dir_ / "disk/programs.json").string() + ": no space left on device"));
  EXPECT_EQ(ReadFile(dir_ / "disk/programs.json"), "[\"old\"]\n");
  EXPECT_EQ(NamesIn(dir_ / "disk"), (std::set<std::string>{"programs.json", "filler"}));
}

// --- GetFile, GreateFolder, isExist -------------------------------------------------------------

TEST_F(FileDoTest, GetFileGivesTheBytesOrLogsTheFailure) {
  // The length is passed because the content holds a zero byte, at which a plain literal would end
  // after one character. GetFile must return all four bytes.
  WriteFile(dir_ / "bin", std::string("a\0b\n", 4));
  EXPECT_EQ(GetFile((dir_ / "bin").string()), std::string("a\0b\n", 4));
  EXPECT_FALSE(anyError());

  const std::string missing = (dir_ / "missing.conf").string();
  // A failed read gives the empty string, so the caller gets no separate error value and the log
  // line is what tells the failure.
  EXPECT_EQ(GetFile(missing), "");
  EXPECT_TRUE(logged("ERROR", "open " + missing + ": no such file or directory"));
}

TEST_F(FileDoTest, GreateFolderMakesEveryMissingParent) {
  // Fixes the mask so that the expected 0755 does not depend on the environment the tests run in.
  ScopedUmask mask(022);
  GreateFolder((dir_ / "download/pkg/1.0").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "download/pkg/1.0"));
  EXPECT_EQ(modeOf(dir_ / "download/pkg/1.0"), 0755u);
  GreateFolder((dir_ / "download/pkg/1.0").string());  // already there
  EXPECT_FALSE(anyError());
}

TEST_F(FileDoTest, GreateFolderLeavesAPlainFileAndReportsAFileInTheWay) {
  WriteFile(dir_ / "plain", "content");
  // A plain file at the full path counts as already there and is left alone without an error. Only
  // a file in the middle of the path, as in the second call, is reported, and the message names
  // that file and not the whole path.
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
  // Here f is a file, so stat fails with "not a directory" instead of "no such file". Both mean
  // plain absence and stay out of the log.
  EXPECT_FALSE(isExist((dir_ / "f/below").string()));
  EXPECT_FALSE(anyError());

  // A name of 300 characters is over the usual limit of 255 bytes, so stat fails for a reason
  // other than absence. The answer is still false, but the error is logged.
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
  // The text before the separator is compared with its whitespace removed and its letters in upper
  // case, so "Win Key\r " matches WINKEY. The value runs to the next separator or through the line
  // end: "a::b::c" gives "b" without a line end, while a last part keeps it. The remove text is
  // cut out wherever it occurs, so "xxabxxab" without "ab" is "xxxx".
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
  // The long line must also come back whole when it is the match, not only be passed over on the
  // way to AFTER.
  EXPECT_EQ(ReadFileAndFilter((dir_ / "long").string(), "LONG", "=", ""), std::string(200000, 'x') + "\n");
  EXPECT_FALSE(anyError());
}

TEST_F(FileDoTest, ReadFileAndFilterReportsOpenAndReadFailures) {
  // Opening and reading fail with different log prefixes, and both give the empty string.
  const std::string missing = (dir_ / "os-release").string();
  EXPECT_EQ(ReadFileAndFilter(missing, "PRETTY_NAME", "=", "\""), "");
  EXPECT_TRUE(logged("ERROR", "无法打开文件: open " + missing + ": no such file or directory"));

  // A directory opens but cannot be read: logged once, and the call returns.
  EXPECT_EQ(ReadFileAndFilter(dir_.str(), "PRETTY_NAME", "=", "\""), "");
  EXPECT_TRUE(logged("ERROR", "读取文件时出错: read " + dir_.str() + ": is a directory"));
}

}  // namespace
}  // namespace morva::file_do
