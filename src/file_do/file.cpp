#include "file_do/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/stringUtil.hpp"

namespace morva::file_do {

std::expected<std::string, std::string> GetJson(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(utils::PathError("open", path, errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(utils::PathError("read", path, err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace morva::file_do
