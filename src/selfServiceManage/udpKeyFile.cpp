#include "selfServiceManage/udpKeyFile.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "log/log.hpp"

namespace morva::selfServiceManage {
namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "no regular file";
}

}  // namespace

std::optional<std::string> KeyFileRefusal(const struct stat& st, uid_t owner) {
  if (!S_ISREG(st.st_mode)) return fmt::format("it is {}", kindOf(st.st_mode));
  if (st.st_uid != owner) return fmt::format("it belongs to uid {}, not to uid {}", st.st_uid, owner);
  if ((st.st_mode & 077) != 0) return fmt::format("group or others may access it (mode {:04o})", st.st_mode & 07777);
  return std::nullopt;
}

bool KeyFileGuard::Permits(const struct stat& st) {
  const uid_t owner = ::geteuid();
  auto refusal = KeyFileRefusal(st, owner);
  if (!refusal) {
    refused_.reset();
    return true;
  }
  const base::FileIdentity identity = base::FileIdentity::Of(st);
  if (refused_ != identity) {
    refused_ = identity;
    log::Error(
        fmt::format("UDP key file {} refused: {}; datagrams are dropped until it is a regular file of uid {} "
                    "that group and others may not access (mode 0600)",
                    path_, *refusal, owner));
  }
  return false;
}

}  // namespace morva::selfServiceManage
