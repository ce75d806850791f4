#pragma once
// What the tests of the file operations share: a test with a directory and a log of its own, the
// names in a directory, and a full disk.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "file_do/init.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace morva::test {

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
    file_do::InstallSettings({});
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
  std::optional<LogCapture> log_;
};

// A 64 KiB tmpfs filled up to its last page, so that any further write fails with "no space left
// on device". Unmounted when the object goes.
class FullTmpfs {
 public:
  explicit FullTmpfs(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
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
  std::filesystem::path dir_;
  bool mounted_ = false;
};

inline std::set<std::string> NamesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace morva::test
