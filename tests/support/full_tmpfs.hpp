#pragma once
// Small and full disks for the tests of failing writes and of free space. Mounting needs root; a
// test skips itself where the mount fails.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace morva::test {

// A tmpfs of `size` ("64k", "1m") mounted on `dir` (made when missing). Unmounted when the object goes.
class Tmpfs {
 public:
  Tmpfs(const std::filesystem::path& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }

 protected:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// A 64 KiB tmpfs filled up to its last page, so that any further write fails with "no space left
// on device".
class FullTmpfs : public Tmpfs {
 public:
  explicit FullTmpfs(const std::filesystem::path& dir) : Tmpfs(dir, "64k") {}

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
};

}  // namespace morva::test
