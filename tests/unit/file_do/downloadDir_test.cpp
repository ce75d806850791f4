#include "file_do/downloadDir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "support/as_nobody.hpp"
#include "support/file_do_fixture.hpp"

namespace morva::file_do {
namespace {

namespace fs = std::filesystem;
using test::GiveToNobody;

class DownloadDirTest : public test::FileDoTest {
 protected:
  std::string at(const std::string& relative) const { return (dir_ / relative).string(); }

  // A directory with exactly this mode, whatever the file mask.
  void makeDir(const std::string& relative, mode_t mode) const {
    fs::create_directories(dir_ / relative);
    ASSERT_EQ(::chmod(at(relative).c_str(), mode), 0);
  }

  mode_t modeOf(const std::string& relative) const {
    struct stat st {};
    EXPECT_EQ(::lstat(at(relative).c_str(), &st), 0) << relative;
    return st.st_mode & 07777;
  }

  static std::string owned(const std::string& path) {
    return path + " is owned by uid " + std::to_string(test::Nobody().uid) + "; chown root and chmod go-w it";
  }
};

TEST_F(DownloadDirTest, TellsWhyRootMustNotDownloadThereAndChangesNothing) {
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string dir;
    std::string problem;  // empty: none
  };
  const std::string nobody = std::to_string(test::Nobody().uid);
  const Case cases[] = {
      {"root's, 0755", [&] { makeDir("dl", 0755); }, "dl", ""},
      {"not there yet below root's", [] {}, "new/dl", ""},
      {"root's, 0777: readying repairs it", [&] { makeDir("dl", 0777); }, "dl", ""},
      {"another user's",
       [&] {
         makeDir("dl", 0755);
         GiveToNobody(dir_ / "dl");
       },
       "dl", owned(at("dl"))},
      {"a parent of another user's",
       [&] {
         makeDir("p/dl", 0755);
         GiveToNobody(dir_ / "p");
       },
       "p/dl", owned(at("p"))},
      {"not there yet below another user's",
       [&] {
         makeDir("p", 0755);
         GiveToNobody(dir_ / "p");
       },
       "p/new/dl", owned(at("p"))},
      {"a parent others may write",
       [&] {
         makeDir("p/dl", 0755);
         makeDir("p", 0777);
       },
       "p/dl", at("p") + " may be written by group or others (mode 0777) and is not sticky; chmod go-w it"},
      {"a parent its group may write",
       [&] {
         makeDir("p/dl", 0755);
         makeDir("p", 0775);
       },
       "p/dl", at("p") + " may be written by group or others (mode 0775) and is not sticky; chmod go-w it"},
      {"a sticky parent, root's below",
       [&] {
         makeDir("p/dl", 0755);
         makeDir("p", 01777);
       },
       "p/dl", ""},
      {"a sticky parent, nothing below yet", [&] { makeDir("p", 01777); }, "p/dl", ""},
      {"a sticky parent, another user's below",
       [&] {
         makeDir("p/dl", 0755);
         makeDir("p", 01777);
         GiveToNobody(dir_ / "p/dl");
       },
       "p/dl", owned(at("p/dl"))},
      {"a directory every user shares", [&] { makeDir("dl", 01777); }, "dl",
       at("dl") + " is shared by every user (mode 1777); give DownloadPath a directory of its own"},
      {"root's relative link to root's directory",
       [&] {
         makeDir("real", 0755);
         fs::create_directory_symlink("real", dir_ / "dl");
       },
       "dl", ""},
      {"root's link to another user's directory",
       [&] {
         makeDir("real", 0755);
         GiveToNobody(dir_ / "real");
         fs::create_directory_symlink(dir_ / "real", dir_ / "dl");
       },
       "dl", owned(at("real"))},
      {"another user's link",
       [&] {
         makeDir("real", 0755);
         fs::create_directory_symlink(dir_ / "real", dir_ / "dl");
         GiveToNobody(dir_ / "dl");
       },
       "dl", at("dl") + " is a link owned by uid " + nobody + "; replace it with root's directory or link"},
      {"a link to nowhere", [&] { fs::create_directory_symlink(dir_ / "gone", dir_ / "dl"); }, "dl/sub",
       at("gone") + " does not exist, where a link leads; create it or mend the link"},
      {"a file in the way", [&] { test::WriteFile(dir_ / "f", "x"); }, "f/dl",
       at("f") + " is not a directory; DownloadPath must name one"},
      {"a way up and down again", [&] { makeDir("a/dl", 0755); }, "a/../a/./dl/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    c.arrange();
    const std::set<std::string> before = test::NamesIn(dir_.path());
    const mode_t modeBefore = fs::exists(dir_ / c.dir) ? modeOf(c.dir) : 0;
    auto problem = DownloadDirectoryProblem(at(c.dir));
    EXPECT_EQ(problem.value_or(""), c.problem);
    EXPECT_EQ(test::NamesIn(dir_.path()), before) << "nothing is made";
    if (modeBefore != 0) {
      EXPECT_EQ(modeOf(c.dir), modeBefore) << "nothing is changed";
    }
  }
  EXPECT_TRUE(log_->entries().empty());
}

TEST_F(DownloadDirTest, ARelativeDirectoryIsCheckedFromTheWorkingDirectoryUp) {
  makeDir("p/dl", 0755);
  makeDir("p", 0777);
  test::ScopedWorkingDirectory cwd(dir_ / "p");
  EXPECT_EQ(DownloadDirectoryProblem("dl").value_or(""),
            at("p") + " may be written by group or others (mode 0777) and is not sticky; chmod go-w it");
}

TEST_F(DownloadDirTest, ReadyingMakesTheMissingDirectoriesWithMode0755WhateverTheFileMask) {
  for (mode_t mask : {000, 077, 0277}) {
    SCOPED_TRACE(mask);
    fs::remove_all(dir_ / "new");
    const mode_t previous = ::umask(mask);
    auto problem = ReadyDownloadDirectory(at("new/dl"));
    ::umask(previous);
    EXPECT_EQ(problem, std::nullopt);
    EXPECT_EQ(modeOf("new"), 0755u);
    EXPECT_EQ(modeOf("new/dl"), 0755u);
  }
  EXPECT_TRUE(log_->entries().empty());
}

TEST_F(DownloadDirTest, ReadyingTakesOthersWriteBitsOffRootsOwnDirectoryOnce) {
  const std::pair<mode_t, mode_t> modes[] = {{0777, 0755}, {0775, 0755}, {02777, 02755}};
  for (const auto& [before, after] : modes) {
    SCOPED_TRACE(before);
    freshLog();
    makeDir("dl", before);
    EXPECT_EQ(ReadyDownloadDirectory(at("dl")), std::nullopt);
    EXPECT_EQ(modeOf("dl"), after);
    EXPECT_EQ(ReadyDownloadDirectory(at("dl")), std::nullopt);
    EXPECT_EQ(logText(), fmt::format("\tWARN\tdownload directory {} could be written by group or others: mode {:04o} "
                                     "changed to {:04o}\n",
                                     at("dl"), before, after));
  }
}

TEST_F(DownloadDirTest, ReadyingChangesNothingWhereItRefuses) {
  makeDir("p/dl", 0777);
  makeDir("p", 0777);
  EXPECT_NE(ReadyDownloadDirectory(at("p/dl")), std::nullopt);
  makeDir("mine", 0777);
  GiveToNobody(dir_ / "mine");
  EXPECT_EQ(ReadyDownloadDirectory(at("mine/new")).value_or(""), owned(at("mine")));
  EXPECT_EQ(modeOf("p/dl"), 0777u);
  EXPECT_FALSE(fs::exists(dir_ / "mine/new"));
  EXPECT_TRUE(log_->entries().empty());
}

TEST_F(DownloadDirTest, ADirectoryThatCannotBeMadeIsLoggedAndNoRefusal) {
  makeDir("ro", 0755);
  if (::mount("tmpfs", at("ro").c_str(), "tmpfs", MS_RDONLY, "mode=0755") != 0) GTEST_SKIP() << "cannot mount";
  auto problem = ReadyDownloadDirectory(at("ro/dl"));
  ::umount2(at("ro").c_str(), MNT_DETACH);
  EXPECT_EQ(problem, std::nullopt);
  EXPECT_TRUE(logged("ERROR", "mkdir " + at("ro/dl") + ": read-only file system")) << logText();
  EXPECT_EQ(log_->entries().size(), 1u);
}

TEST_F(DownloadDirTest, AnEarlierDownloadsFileIsTakenUpOnlyWhenItIsRootsAloneAndRegular) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> arrange;
    std::string why;  // empty: it opens
  };
  const std::string nobody = std::to_string(test::Nobody().uid);
  const fs::path file = dir_ / "pkg.tar";
  const Case cases[] = {
      {"root's", [](const fs::path& f) { test::WriteFile(f, "x"); }, ""},
      {"absent", [](const fs::path&) {}, "open " + file.string() + ": no such file or directory"},
      {"a link to root's file",
       [&](const fs::path& f) {
         test::WriteFile(dir_ / "secret", "x");
         fs::create_symlink(dir_ / "secret", f);
       },
       file.string() + " is a link"},
      {"another user's",
       [](const fs::path& f) {
         test::WriteFile(f, "x");
         GiveToNobody(f);
       },
       file.string() + " is owned by uid " + nobody},
      {"a second name of a file",
       [&](const fs::path& f) {
         test::WriteFile(dir_ / "secret", "x");
         fs::create_hard_link(dir_ / "secret", f);
       },
       file.string() + " has 2 links"},
      {"a directory", [](const fs::path& f) { fs::create_directory(f); }, file.string() + " is not a regular file"},
      {"a FIFO, which does not hold the open", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       file.string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(file);
    fs::remove(dir_ / "secret");
    c.arrange(file);
    auto opened = OpenOwnDownloadFile(file.string(), O_RDONLY);
    EXPECT_EQ(opened ? "" : opened.error().why, c.why);
    EXPECT_EQ(!opened && opened.error().absent, c.label == "absent");
  }
  // Nor does the FIFO, the last case, hold an open for writing.
  EXPECT_FALSE(OpenOwnDownloadFile(file.string(), O_WRONLY | O_APPEND).has_value());
}

}  // namespace
}  // namespace morva::file_do
