#pragma once
// The rule for the key file that decrypts UDP datagrams: it is used only while nobody but the
// agent's own user may read or change it (a key that others may read decrypts every datagram sent
// to the terminal; one that others may write is theirs), judged on the file as opened.
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/fileIdentity.hpp"

namespace morva::selfServiceManage {

// Why the opened file may not serve as the key file, or none: it must be a regular file owned by
// `owner` (the agent's effective user, root in production) with no access for group or others.
std::optional<std::string> KeyFileRefusal(const struct stat& st, uid_t owner);

// Applies KeyFileRefusal for one key file, with the process's effective user as owner. Each state
// of a refused file (its identity: a chmod or chown changes it) is logged once, at Error, so a file
// that stays wrong costs one entry however many datagrams arrive. One owner at a time.
class KeyFileGuard {
 public:
  explicit KeyFileGuard(std::string path) : path_(std::move(path)) {}

  bool Permits(const struct stat& st);

 private:
  std::string path_;
  std::optional<base::FileIdentity> refused_;  // the refused file last logged
};

}  // namespace morva::selfServiceManage
