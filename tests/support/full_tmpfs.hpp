#pragma once
// A full disk for the tests of failing writes. Mounting needs root; a test skips itself where the
// mount fails.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace morva::test {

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

}  // namespace morva::test
