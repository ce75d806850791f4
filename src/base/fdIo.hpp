#pragma once
// Reading and writing a whole byte stream on a descriptor: short reads and writes are continued,
// and a call that a signal interrupts (EINTR) is started again. Failures are error numbers, so that
// each caller words them its own way. Neither function locks: one caller per descriptor at a time.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace morva::base {

// One read(2), started again while a signal interrupts it; the result is read's (-1 with errno).
inline ssize_t ReadSome(int fd, void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Files past 4 GiB (a download, its partial file) are read and sized through off_t and struct stat:
// a 32-bit build must have their large-file forms (_FILE_OFFSET_BITS=64, CMakeLists.txt).
static_assert(sizeof(off_t) == 8, "64-bit file offsets: build with -D_FILE_OFFSET_BITS=64");

// One pread(2) at `offset`, the same way.
inline ssize_t ReadSomeAt(int fd, void* buffer, std::size_t size, off_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, size, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Everything up to the end of the stream. The failure is the read's error number; the bytes read
// before it are dropped.
inline std::expected<std::string, int> ReadAll(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ReadSome(fd, buffer, sizeof buffer);
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// All of `bytes`. The failure is the write's error number (EIO when a write takes no byte); part
// of the bytes may have been written by then.
inline std::expected<void, int> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace morva::base
