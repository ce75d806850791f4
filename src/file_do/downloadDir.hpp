#pragma once
// Whether root may download into a directory, and readying it for a download: the directory and
// the way to it must be root's alone, as file_do/rootPath.hpp walks it, and the directory itself
// written by no one else (a sticky one shared by every user included). While that holds no other
// user can move or replace a directory on the path, nor put a file or link into the download
// directory, so root's later opens by name reach what was checked. Files there count only when the
// agent's user made them.
#include <expected>
#include <optional>
#include <string>

#include "base/uniqueFd.hpp"

namespace morva::file_do {

// Why root must not download into `dir` (naming the path at fault and the fix), without creating
// or changing anything; none when it may. A `dir` not there yet may be used when its nearest
// existing ancestor may hold it; a root-owned `dir` that group or others may write may be used as
// well, since ReadyDownloadDirectory repairs it, unless it has the sticky bit (a directory shared
// by every user, such as /tmp, is never made private). An empty `dir` is "/", where its files land.
std::optional<std::string> DownloadDirectoryProblem(const std::string& dir);

// Readies `dir` for a download: creates it and its missing parents with mode 0755 whatever the
// file mask, and takes the group and other write bits off an existing root-owned `dir` with one
// Warn entry naming it with the old and new mode. Otherwise says why root must not download there,
// as DownloadDirectoryProblem does (not logged). A directory that cannot be made is logged at Error
// and is no refusal: the download then fails to create its files, as it always did.
std::optional<std::string> ReadyDownloadDirectory(const std::string& dir);

// Why an existing file of a download cannot be taken up again.
struct OwnFileRefusal {
  bool absent = false;  // nothing has the name
  std::string why;      // "open DIR/NAME: …", "DIR/NAME is owned by uid 65534", …
};

// Opens a file that root's download left in the download directory, for `flags` (O_RDONLY,
// O_WRONLY | O_APPEND): without following a link, and only a regular file of root's with one link,
// whose content no one else can change or reach through a name of theirs. A FIFO does not block.
std::expected<base::UniqueFd, OwnFileRefusal> OpenOwnDownloadFile(const std::string& path, int flags);

}  // namespace morva::file_do
