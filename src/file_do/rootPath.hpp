#pragma once
// Paths that no user but root can change. A path is walked from "/" a name at a time, each
// directory opened below the one before without following a link, so that what is checked is what
// the descriptor holds. "Root" is the agent's effective user or uid 0: it must own every directory
// on the way, and none of them that holds the next name may be written by group or others, but for
// one with the sticky bit (such as /tmp), whose entries only their owners may rename; the entry
// below it must then be root's too, as every entry on the way must. A link on the way counts when
// root owns it, and its target is walked the same way. While that holds, no other user can move or
// replace anything on the path, so that root's later opens by name reach what was checked.
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/uniqueFd.hpp"

namespace morva::file_do {

// Whether root trusts files of this owner: root's own, or the agent's user (an agent run by
// another user, as the demo's, finds "/" and "/home" root's).
bool TrustedOwner(uid_t owner);

// "P is owned by uid N; chown root and chmod go-w it" when root does not trust the owner; none otherwise.
std::optional<std::string> OwnerProblem(const struct stat& st, const std::string& shown);

// A mode as the texts show it: "0755".
std::string ModeText(mode_t mode);

// The last name of a walked path, opened, with its stat.
struct WalkedPath {
  base::UniqueFd fd;
  struct stat st {};
  std::string shown;          // its path from "/", without links
  bool followedLink = false;  // a link on the way was followed
};

// Why a walk did not reach the last name.
struct WalkStop {
  bool missing = false;  // a name on the way, or the last one, does not exist (never where a link leads)
  std::string why;       // the path at fault and, unless missing, the fix
};

// What a walk to a directory does where a directory on the way does not exist.
enum class MissingDirectories {
  Stop,  // stops as missing
  Make,  // makes it with mode 0755 whatever the file mask; one that cannot be made is logged at
         // Error and stops the walk as missing
};

// Walks to the directory `dir` (a relative one from the working directory, which getcwd names
// without links; empty is "/"). `role` names what the directory is for in the text of a name on
// the way that is no directory ("DownloadPath": "… is not a directory; DownloadPath must name one").
std::expected<WalkedPath, WalkStop> WalkToDirectory(const std::string& dir, MissingDirectories missing,
                                                    std::string_view role);

// Walks to the file `path` like a directory, and opens its last name for reading, without
// following a link that root does not own, and without blocking (a FIFO opens at once). What the
// descriptor holds (a regular file, its owner and mode) is the caller's to judge.
std::expected<WalkedPath, WalkStop> WalkToFile(const std::string& path);

}  // namespace morva::file_do
