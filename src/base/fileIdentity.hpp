#pragma once
// What tells one file from another without reading it: device, inode, size and the nanosecond
// modification and change times. A file that is replaced, rewritten or touched differs in one of
// them, so a reader may keep what it parsed while the identity stays the same.
#include <sys/stat.h>

#include <cstdint>

namespace morva::base {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;   // nanoseconds

  static FileIdentity Of(const struct stat& st) {
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  }
  bool operator==(const FileIdentity&) const = default;
};

}  // namespace morva::base
