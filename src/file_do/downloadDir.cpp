#include "file_do/downloadDir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

#include <fmt/format.h>

#include "base/uniqueFd.hpp"
#include "base/utf8.hpp"
#include "file_do/rootPath.hpp"
#include "log/log.hpp"
#include "utils/stringUtil.hpp"

namespace morva::file_do {
namespace {

constexpr mode_t kGroupOrOtherWrite = S_IWGRP | S_IWOTH;

// The download directory itself: root's, and written by no one else. When `ready`, a root-owned one
// that group or others may write loses those bits, unless every user shares it (sticky).
std::optional<std::string> finalProblem(const WalkedPath& dir, bool ready) {
  const struct stat& st = dir.st;
  if (auto owner = OwnerProblem(st, dir.shown)) return owner;
  if ((st.st_mode & kGroupOrOtherWrite) == 0) return std::nullopt;
  if ((st.st_mode & S_ISVTX) != 0)
    return fmt::format("{} is shared by every user (mode {}); give DownloadPath a directory of its own", dir.shown,
                       ModeText(st.st_mode));
  if (!ready) return std::nullopt;
  const mode_t repaired = st.st_mode & 07777 & ~kGroupOrOtherWrite;
  if (::fchmod(dir.fd.get(), repaired) != 0) return "cannot be checked: " + utils::PathError("chmod", dir.shown, errno);
  log::Warn(fmt::format("download directory {} could be written by group or others: mode {} changed to {}",
                        base::EscapeForLog(dir.shown), ModeText(st.st_mode), ModeText(repaired)));
  return std::nullopt;
}

// A directory not there yet may be used where its nearest existing ancestor may hold it; one that
// cannot be made is no refusal (logged): the download then fails to create its files, as it always did.
std::optional<std::string> problemOf(const std::string& dir, bool ready) {
  auto walked = WalkToDirectory(dir, ready ? MissingDirectories::Make : MissingDirectories::Stop, "DownloadPath");
  if (!walked) return walked.error().missing ? std::nullopt : std::optional<std::string>(walked.error().why);
  return finalProblem(*walked, ready);
}

}  // namespace

std::optional<std::string> DownloadDirectoryProblem(const std::string& dir) { return problemOf(dir, false); }

std::optional<std::string> ReadyDownloadDirectory(const std::string& dir) { return problemOf(dir, true); }

std::expected<base::UniqueFd, OwnFileRefusal> OpenOwnDownloadFile(const std::string& path, int flags) {
  // O_NONBLOCK keeps a FIFO from holding the open; a regular file's reads and writes ignore it.
  base::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    const std::string why = err == ELOOP ? path + " is a link" : utils::PathError("open", path, err);
    return std::unexpected(OwnFileRefusal{.absent = err == ENOENT, .why = why});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OwnFileRefusal{.why = utils::PathError("stat", path, errno)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OwnFileRefusal{.why = path + " is not a regular file"});
  if (st.st_uid != ::geteuid())
    return std::unexpected(OwnFileRefusal{.why = fmt::format("{} is owned by uid {}", path, st.st_uid)});
  if (st.st_nlink != 1)
    return std::unexpected(OwnFileRefusal{.why = fmt::format("{} has {} links", path, st.st_nlink)});
  return fd;
}

}  // namespace morva::file_do
