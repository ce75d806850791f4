#include "file_do/downloadDir.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <expected>

#include <fmt/format.h>

#include "base/uniqueFd.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "utils/stringUtil.hpp"

namespace morva::file_do {
namespace {

constexpr mode_t kGroupOrOtherWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kMadeMode = 0755;
constexpr int kMostLinks = 40;  // as the kernel's own limit

// One name still to walk; a name from a link's target must be there, since a link that does not
// resolve is no directory to make.
struct Step {
  std::string name;
  bool fromLink = false;
};

// The names of a path in order, without the empty ones and ".".
std::deque<Step> stepsOf(std::string_view path, bool fromLink) {
  std::deque<Step> steps;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") steps.push_back({std::string(name), fromLink});
    start = end + 1;
  }
  return steps;
}

// The directory's text as the kernel would start it: a relative one from the working directory,
// which getcwd names without links; empty is "/", since its files are named "/" + NAME.
std::expected<std::string, std::string> absoluteOf(const std::string& dir) {
  if (dir.empty() || dir.front() == '/') return dir.empty() ? std::string("/") : dir;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(utils::PathError("getcwd", dir, errno));
  return std::string(cwd) + "/" + dir;
}

std::string childOf(const std::string& shown, const std::string& name) {
  return shown == "/" ? "/" + name : shown + "/" + name;
}

std::string parentOf(const std::string& shown) {
  const auto slash = shown.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : shown.substr(0, slash);
}

std::string modeText(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

std::string cannotCheck(const std::string& op, const std::string& path, int err) {
  return "cannot be checked: " + utils::PathError(op, path, err);
}

base::UniqueFd openDirectory(int at, const char* name) {
  return base::UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

// Whoever may change the directories besides the agent's user already holds the machine: root. An
// agent run by another user (the demo) finds "/" and "/home" root's.
bool trustedOwner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// What makes a directory above the download directory unfit to hold the next one.
std::optional<std::string> ancestorProblem(const struct stat& st, const std::string& shown) {
  if (!trustedOwner(st.st_uid))
    return fmt::format("{} is owned by uid {}; chown root and chmod go-w it", shown, st.st_uid);
  if ((st.st_mode & kGroupOrOtherWrite) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fmt::format("{} may be written by group or others (mode {}) and is not sticky; chmod go-w it", shown,
                       modeText(st.st_mode));
  return std::nullopt;
}

// One walk from "/" down to the directory, a directory at a time, each opened below the one
// before without following a link, so that what is checked is what the descriptor holds.
class Walk {
 public:
  explicit Walk(bool ready) : ready_(ready) {}

  std::optional<std::string> run(const std::string& dir) {
    auto absolute = absoluteOf(dir);
    if (!absolute) return "cannot be checked: " + absolute.error();
    steps_ = stepsOf(*absolute, false);
    if (auto problem = enter(openRoot(), "/")) return problem;
    while (!steps_.empty()) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      if (auto end = take(step)) return end->problem;
    }
    return finalProblem();
  }

 private:
  // How a step ends the walk early: with a problem, or with nothing more to check.
  struct End {
    std::optional<std::string> problem;
  };

  static std::optional<End> endIf(std::optional<std::string> problem) {
    if (!problem) return std::nullopt;
    return End{std::move(problem)};
  }

  // Holds `fd` as the directory `shown`, checked as the holder of the next one when there is one.
  std::optional<std::string> enter(base::UniqueFd fd, const std::string& shown) {
    if (!fd) return cannotCheck("open", shown, errno);
    current_ = std::move(fd);
    shown_ = shown;
    if (::fstat(current_.get(), &st_) != 0) return cannotCheck("stat", shown_, errno);
    return steps_.empty() ? std::nullopt : ancestorProblem(st_, shown_);
  }

  // One name down, or up for "..".
  std::optional<End> take(const Step& step) {
    if (step.name == "..") return endIf(enter(openDirectory(current_.get(), ".."), parentOf(shown_)));
    const std::string path = childOf(shown_, step.name);
    base::UniqueFd next = openDirectory(current_.get(), step.name.c_str());
    const int err = next ? 0 : errno;
    if (err == ELOOP || err == ENOTDIR) return endIf(followLink(step.name, path));
    if (err == ENOENT) {
      if (step.fromLink) return End{path + " does not exist, where a link leads; create it or mend the link"};
      if (!ready_) return End{};  // root would make the rest below an ancestor that may hold it
      next = make(step.name, path);
      if (!next) return End{};  // logged; the download then fails as it always did
    } else if (err != 0) {
      return End{cannotCheck("open", path, err)};
    }
    return endIf(enter(std::move(next), path));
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
  // come next, from "/" again for an absolute target.
  std::optional<std::string> followLink(const std::string& name, const std::string& path) {
    struct stat link {};
    if (::fstatat(current_.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
      return cannotCheck("stat", path, errno);
    if (!S_ISLNK(link.st_mode)) return path + " is not a directory; DownloadPath must name one";
    if (!trustedOwner(link.st_uid))
      return fmt::format("{} is a link owned by uid {}; replace it with root's directory or link", path, link.st_uid);
    if (++links_ > kMostLinks) return cannotCheck("open", path, ELOOP);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(current_.get(), name.c_str(), target.data(), target.size());
    if (n < 0) return cannotCheck("readlink", path, errno);
    target.resize(static_cast<std::size_t>(n));
    std::deque<Step> next = stepsOf(target, true);
    steps_.insert(steps_.begin(), next.begin(), next.end());
    if (target.starts_with('/')) return enter(openRoot(), "/");
    return steps_.empty() ? std::nullopt : ancestorProblem(st_, shown_);
  }

  // The download directory itself: root's, and written by no one else.
  std::optional<std::string> finalProblem() {
    if (!trustedOwner(st_.st_uid))
      return fmt::format("{} is owned by uid {}; chown root and chmod go-w it", shown_, st_.st_uid);
    if ((st_.st_mode & kGroupOrOtherWrite) == 0) return std::nullopt;
    if ((st_.st_mode & S_ISVTX) != 0)
      return fmt::format("{} is shared by every user (mode {}); give DownloadPath a directory of its own", shown_,
                         modeText(st_.st_mode));
    if (!ready_) return std::nullopt;
    const mode_t repaired = st_.st_mode & 07777 & ~kGroupOrOtherWrite;
    if (::fchmod(current_.get(), repaired) != 0) return cannotCheck("chmod", shown_, errno);
    log::Warn(fmt::format("download directory {} could be written by group or others: mode {} changed to {}",
                          base::EscapeForLog(shown_), modeText(st_.st_mode), modeText(repaired)));
    return std::nullopt;
  }

  const bool ready_;
  std::deque<Step> steps_;
  base::UniqueFd current_;
  std::string shown_;  // the path of current_, without links
  struct stat st_ {};  // of current_
  int links_ = 0;
};

}  // namespace

std::optional<std::string> DownloadDirectoryProblem(const std::string& dir) { return Walk(false).run(dir); }

std::optional<std::string> ReadyDownloadDirectory(const std::string& dir) { return Walk(true).run(dir); }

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
