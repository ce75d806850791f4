#include "file_do/partFile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/as_nobody.hpp"
#include "support/file_do_fixture.hpp"

namespace morva::file_do {
namespace {

using namespace std::chrono_literals;
using test::NamesIn;
using test::WriteFile;
using utils::Validator;

class PartFileTest : public test::FileDoTest {
 protected:
  // Gives the file a modification time, as the clock of the test sees it.
  static void touch(const std::filesystem::path& file, std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec at{static_cast<std::time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(since - seconds).count())};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
  }
};

TEST_F(PartFileTest, PartialDownloadsUntouchedForAWeekAreRemoved) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  const auto old = now - kPartFileLifetime - 1s, recent = now - kPartFileLifetime + 1s;
  const std::pair<std::string, std::chrono::system_clock::time_point> files[] = {
      {"old.deb.part", old},       {"old.deb.part.json", recent},  // goes with its partial file
      {"busy.deb.part", recent},  // resumed lately: its sidecar is not written again on resume
      {"busy.deb.part.json", old}, {"orphan.deb.part.json", old},  // its partial file is gone
      {"installed.deb", old},                                      // complete downloads are no partial files
  };
  for (const auto& [name, when] : files) {
    WriteFile(dir_ / name, "x");
    touch(dir_ / name, when);
  }

  RemoveStalePartFiles(dir_.str(), now);
  EXPECT_EQ(NamesIn(dir_.path()), (std::set<std::string>{"busy.deb.part", "busy.deb.part.json", "installed.deb"}));
  EXPECT_TRUE(logged("INFO", "removed a partial download untouched for 7 days: " + (dir_ / "old.deb.part").string()));
  EXPECT_FALSE(anyError());
}

TEST_F(PartFileTest, TheDownloadsSparedKeepTheirPartialFilesWhateverTheirAge) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  for (const char* name : {"listed.tar.gz.part", "listed.tar.gz.part.json", "script.sh.part", "other.deb.part"}) {
    WriteFile(dir_ / name, "x");
    touch(dir_ / name, now - kPartFileLifetime * 600);
  }
  RemoveStalePartFiles(dir_.str(), now, {"listed.tar.gz", "script.sh"});
  EXPECT_EQ(NamesIn(dir_.path()),
            (std::set<std::string>{"listed.tar.gz.part", "listed.tar.gz.part.json", "script.sh.part"}));
}

TEST_F(PartFileTest, TheSidecarReadsBackAsWrittenAndAnythingElseIsNone) {
  const std::string name = (dir_ / "pkg.deb").string();
  const PartRecord records[] = {
      {.url = "http://127.0.0.1:1/p", .validator = {Validator::Kind::ETag, "\"a\""}, .expected = {"abc"}, .total = 9},
      {.url = "http://127.0.0.1:1/p",
       .validator = {Validator::Kind::LastModified, "Tue, 14 Nov 2023 22:13:20 GMT"},
       .expected = {""},
       .total = std::nullopt},
      {.url = "http://127.0.0.1:1/p",
       .validator = {Validator::Kind::ETag, "\"a\""},
       .expected = {"abc"},
       .total = 9,
       .synced = 4,
       .boot = CurrentBoot()},
      // Past 4 GiB: no 32-bit size on the way.
      {.url = "http://127.0.0.1:1/p",
       .validator = {Validator::Kind::ETag, "\"b\""},
       .expected = {"d"},
       .total = 5ull << 30},
  };
  for (const auto& record : records) {
    ASSERT_TRUE(WritePartRecord(name, record).has_value());
    EXPECT_EQ(ReadPartRecord(name), record);
  }
  const char* const unusable[] = {
      "not json",
      R"({"url":"u","validatorKind":"etag","md5":""})",                        // no validator
      R"({"url":"u","validator":"\"a\"","validatorKind":"strong","md5":""})",  // unknown kind
      R"({"url":"u","validator":"\"a\"","validatorKind":"etag","md5":"","total":-1})",
      R"({"url":"u","validator":"\"a\"","validatorKind":"etag","md5":"","total":1.5})",
      R"({"url":"u","validator":"\"a\"","validatorKind":"etag","md5":"","synced":-1})",
      R"({"url":"u","validator":"\"a\"","validatorKind":"etag","md5":"","synced":0,"boot":7})",
  };
  for (const char* text : unusable) {
    WriteFile(SidecarPathOf(name), text);
    EXPECT_EQ(ReadPartRecord(name), std::nullopt) << text;
  }
  std::filesystem::remove(SidecarPathOf(name));
  EXPECT_EQ(ReadPartRecord(name), std::nullopt);

  // A sidecar that is not root's alone is none either, however well it reads.
  const auto other = dir_ / "other.json";
  ASSERT_TRUE(WritePartRecord((dir_ / "other").string(), records[0]).has_value());
  std::filesystem::create_symlink(other, SidecarPathOf(name));
  EXPECT_EQ(ReadPartRecord(name), std::nullopt) << "a link";
  std::filesystem::remove(SidecarPathOf(name));
  ASSERT_TRUE(WritePartRecord(name, records[0]).has_value());
  test::GiveToNobody(SidecarPathOf(name));
  EXPECT_EQ(ReadPartRecord(name), std::nullopt) << "another user's";
}

TEST_F(PartFileTest, APartIsResumedFromItsSyncedBytesOnlyAfterARestartOfTheSystem) {
  ASSERT_FALSE(CurrentBoot().empty());
  struct Case {
    std::string label;
    std::optional<std::uint64_t> synced;
    std::string boot;
    std::uint64_t kept;  // of a part of 1000 bytes
  };
  const Case cases[] = {
      {"an earlier agent's sidecar names no synced bytes", std::nullopt, "", 1000},
      {"the same boot: nothing was lost", 400, CurrentBoot(), 1000},
      {"another boot", 400, "another boot", 400},
      {"another boot, none synced", 0, "another boot", 0},
      {"a sidecar of no known boot", 400, "", 400},
      {"more synced than the part holds", 1500, "another boot", 1000},
  };
  for (const auto& c : cases) {
    PartRecord record{.url = "u", .validator = {Validator::Kind::ETag, "\"a\""}, .expected = {}, .total = 2000};
    record.synced = c.synced;
    record.boot = c.boot;
    EXPECT_EQ(ResumableBytes(record, 1000), c.kept) << c.label;
  }
}

TEST_F(PartFileTest, TheSidecarReplacesALinkAtItsNameAndNeverWritesThroughIt) {
  const std::string name = (dir_ / "pkg.deb").string();
  const auto secret = dir_ / "secret";
  WriteFile(secret, "root's own");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  std::filesystem::create_symlink(secret, SidecarPathOf(name));
  const mode_t previous = ::umask(0);
  auto written = WritePartRecord(
      name, {.url = "u", .validator = {Validator::Kind::ETag, "\"a\""}, .expected = {"abc"}, .total = 9});
  ::umask(previous);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(test::ReadFile(secret), "root's own");
  struct stat st {};
  ASSERT_EQ(::lstat(SidecarPathOf(name).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "whatever the file mask";
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(ReadPartRecord(name), std::nullopt);
}

}  // namespace
}  // namespace morva::file_do
