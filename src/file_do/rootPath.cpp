#include "file_do/rootPath.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "utils/stringUtil.hpp"

namespace morva::file_do {
namespace {

constexpr mode_t kGroupOrOtherWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kMadeMode = 0755;
constexpr int kMostLinks = 40;  // as the kernel's own limit

// One name still to walk. A name from a link's target must be there, since a link that does not
// resolve is no directory to make and no file that is merely absent; the last name of a file's
// path is opened as a file.
struct Step {
  std::string name;
  bool fromLink = false;
  bool last = false;
};

// The names of a path in order, without the empty ones and "."; the final one marked `last` when
// the path ends in a file.
std::deque<Step> stepsOf(std::string_view path, bool fromLink, bool endsInFile) {
  std::deque<Step> steps;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") steps.push_back({std::string(name), fromLink});
    start = end + 1;
  }
  if (endsInFile && !steps.empty()) steps.back().last = true;
  return steps;
}

// The path's text as the kernel would start it: a relative one from the working directory,
// which getcwd names without links; empty is "/".
std::expected<std::string, std::string> absoluteOf(const std::string& path) {
  if (path.empty() || path.front() == '/') return path.empty() ? std::string("/") : path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(utils::PathError("getcwd", path, errno));
  return std::string(cwd) + "/" + path;
}

std::string childOf(const std::string& shown, const std::string& name) {
  return shown == "/" ? "/" + name : shown + "/" + name;
}

std::string parentOf(const std::string& shown) {
  const auto slash = shown.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : shown.substr(0, slash);
}

std::string cannotCheck(const std::string& op, const std::string& path, int err) {
  return "cannot be checked: " + utils::PathError(op, path, err);
}

base::UniqueFd openDirectory(int at, const char* name) {
  return base::UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// O_NONBLOCK keeps a FIFO from holding the open; a regular file's reads ignore it.
base::UniqueFd openFile(int at, const char* name) {
  return base::UniqueFd(::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The root directory, reached from the working directory by ".." until it leads nowhere higher:
// an emulator of another processor maps the name "/" to the tree of its own libraries, and only
// the real root leads to the directories the agent writes.
base::UniqueFd openRoot() {
  base::UniqueFd at = openDirectory(AT_FDCWD, ".");
  struct stat here {};
  if (!at || ::fstat(at.get(), &here) != 0) return openDirectory(AT_FDCWD, "/");
  for (;;) {
    base::UniqueFd up = openDirectory(at.get(), "..");
    struct stat above {};
    if (!up || ::fstat(up.get(), &above) != 0) return openDirectory(AT_FDCWD, "/");
    if (sameFile(above, here)) return at;
    at = std::move(up);
    here = above;
  }
}

// What makes a directory on the way unfit to hold the next name.
std::optional<std::string> holderProblem(const struct stat& st, const std::string& shown) {
  if (auto owner = OwnerProblem(st, shown)) return owner;
  if ((st.st_mode & kGroupOrOtherWrite) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fmt::format("{} may be written by group or others (mode {}) and is not sticky; chmod go-w it", shown,
                       ModeText(st.st_mode));
  return std::nullopt;
}

// One walk from "/" down to the last name.
class Walk {
 public:
  Walk(MissingDirectories missing, std::string_view role) : missing_(missing), role_(role) {}

  std::expected<WalkedPath, WalkStop> run(const std::string& path, bool endsInFile) {
    auto absolute = absoluteOf(path);
    if (!absolute) return problem("cannot be checked: " + absolute.error());
    steps_ = stepsOf(*absolute, false, endsInFile);
    if (auto stop = enter(openRoot(), "/")) return std::unexpected(std::move(*stop));
    while (!steps_.empty()) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      if (auto stop = take(step)) return std::unexpected(std::move(*stop));
    }
    return WalkedPath{std::move(current_), st_, shown_, links_ > 0};
  }

 private:
  static std::unexpected<WalkStop> problem(std::string why) { return std::unexpected(WalkStop{false, std::move(why)}); }
  static std::optional<WalkStop> stopIf(std::optional<std::string> why) {
    if (!why) return std::nullopt;
    return WalkStop{false, std::move(*why)};
  }

  // Holds `fd` as `shown`, checked as the holder of the next name when there is one.
  std::optional<WalkStop> enter(base::UniqueFd fd, const std::string& shown) {
    if (!fd) return WalkStop{false, cannotCheck("open", shown, errno)};
    current_ = std::move(fd);
    shown_ = shown;
    if (::fstat(current_.get(), &st_) != 0) return WalkStop{false, cannotCheck("stat", shown_, errno)};
    return steps_.empty() ? std::nullopt : stopIf(holderProblem(st_, shown_));
  }

  // One name down, or up for "..".
  std::optional<WalkStop> take(const Step& step) {
    if (step.name == "..") return enter(openDirectory(current_.get(), ".."), parentOf(shown_));
    const std::string path = childOf(shown_, step.name);
    base::UniqueFd next =
        step.last ? openFile(current_.get(), step.name.c_str()) : openDirectory(current_.get(), step.name.c_str());
    const int err = next ? 0 : errno;
    if (err == ELOOP || (err == ENOTDIR && !step.last)) return stopIf(followLink(step, path));
    if (err == ENOENT) {
      if (step.fromLink)
        return WalkStop{false, path + " does not exist, where a link leads; create it or mend the link"};
      if (step.last || missing_ == MissingDirectories::Stop) return WalkStop{true, path + " does not exist"};
      next = make(step.name, path);
      if (!next) return WalkStop{true, path + " cannot be made"};  // logged
    } else if (err != 0) {
      return WalkStop{false, cannotCheck("open", path, err)};
    }
    return enter(std::move(next), path);
  }

  // The new directory gets its mode on its descriptor, since mkdir's passes through the file mask.
  // One that another process made meanwhile is checked as any that was there.
  base::UniqueFd make(const std::string& name, const std::string& path) {
    const bool madeHere = ::mkdirat(current_.get(), name.c_str(), kMadeMode) == 0;
    if (!madeHere && errno != EEXIST) {
      log::Error(base::EscapeForLog(utils::PathError("mkdir", path, errno)));
      return {};
    }
    base::UniqueFd made = openDirectory(current_.get(), name.c_str());
    if (!made) {
      log::Error(base::EscapeForLog(utils::PathError("open", path, errno)));
    } else if (madeHere && ::fchmod(made.get(), kMadeMode) != 0) {
      log::Error(base::EscapeForLog(utils::PathError("chmod", path, errno)));
      made.reset();
    }
    return made;
  }

  // A link is taken only when root owns it (its holder may hold it already); its target's names
  // come next, from "/" again for an absolute target, the last of them a file where the link was.
  std::optional<std::string> followLink(const Step& step, const std::string& path) {
    struct stat link {};
    if (::fstatat(current_.get(), step.name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
      return cannotCheck("stat", path, errno);
    if (!S_ISLNK(link.st_mode))
      return role_.empty() ? path + " is not a directory"
                           : fmt::format("{} is not a directory; {} must name one", path, role_);
    if (!TrustedOwner(link.st_uid))
      return fmt::format("{} is a link owned by uid {}; replace it with root's directory or link", path, link.st_uid);
    if (++links_ > kMostLinks) return cannotCheck("open", path, ELOOP);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(current_.get(), step.name.c_str(), target.data(), target.size());
    if (n < 0) return cannotCheck("readlink", path, errno);
    target.resize(static_cast<std::size_t>(n));
    std::deque<Step> next = stepsOf(target, true, step.last);
    steps_.insert(steps_.begin(), next.begin(), next.end());
    if (target.starts_with('/')) {
      auto stop = enter(openRoot(), "/");
      return stop ? std::optional<std::string>(std::move(stop->why)) : std::nullopt;
    }
    return steps_.empty() ? std::nullopt : holderProblem(st_, shown_);
  }

  const MissingDirectories missing_;
  const std::string_view role_;
  std::deque<Step> steps_;
  base::UniqueFd current_;
  std::string shown_;  // the path of current_, without links
  struct stat st_ {};  // of current_
  int links_ = 0;
};

}  // namespace

bool TrustedOwner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

std::optional<std::string> OwnerProblem(const struct stat& st, const std::string& shown) {
  if (TrustedOwner(st.st_uid)) return std::nullopt;
  return fmt::format("{} is owned by uid {}; chown root and chmod go-w it", shown, st.st_uid);
}

std::string ModeText(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

std::expected<WalkedPath, WalkStop> WalkToDirectory(const std::string& dir, MissingDirectories missing,
                                                    std::string_view role) {
  return Walk(missing, role).run(dir, false);
}

std::expected<WalkedPath, WalkStop> WalkToFile(const std::string& path) {
  return Walk(MissingDirectories::Stop, {}).run(path, true);
}

}  // namespace morva::file_do
