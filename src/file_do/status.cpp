#include "file_do/status.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "base/utf8.hpp"
#include "file_do/file.hpp"
#include "log/log.hpp"
#include "utils/clocks.hpp"
#include "utils/stringUtil.hpp"

namespace morva::file_do {
namespace {

using namespace std::chrono_literals;

// Progress is written at most this often; events at once.
constexpr auto kProgressWriteGap = 1s;
// How often Open looks again while another process holds the lock.
constexpr auto kLockRetryGap = 10ms;

const char* pollOutcomeName(PollOutcome outcome) {
  switch (outcome) {
    case PollOutcome::Records: return "records";
    case PollOutcome::Empty: return "empty";
    case PollOutcome::NoAnswer: return "no-answer";
    case PollOutcome::RetryAfter: return "retry-after";
    case PollOutcome::NotModified: return "not-modified";
  }
  return "records";
}

// "run/" below the program directory; an existing directory is fine.
std::expected<void, std::string> makeRunDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(utils::PathError("mkdir", dir, err == EEXIST ? ENOTDIR : err));
}

// Opens a lock file for `flock`: the agent's own is root's alone (0600) and must be a regular file
// of this user's with one link; the one for monitoring tools every user may read.
std::expected<base::UniqueFd, AgentLockRefusal> openLockFile(const std::string& path, bool ownOnly) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, ownOnly ? 0600 : 0644));
  if (!fd) return std::unexpected(AgentLockRefusal{.why = utils::PathError("open", path, errno)});
  if (!ownOnly) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(AgentLockRefusal{.why = utils::PathError("fstat", path, errno)});
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return std::unexpected(AgentLockRefusal{.why = path + " is not a regular file of the agent's user with one link"});
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(AgentLockRefusal{.why = utils::PathError("chmod", path, errno)});
  return fd;
}

// The exclusive lock on a lock file, tried again while another process holds it, until `patience`
// has passed. The descriptor is not inherited by the scripts the agent runs, so a script that
// outlives the agent never keeps its lock.
std::expected<base::UniqueFd, AgentLockRefusal> takeLock(const std::string& path, std::chrono::milliseconds patience,
                                                         bool ownOnly) {
  auto fd = openLockFile(path, ownOnly);
  if (!fd) return fd;
  const auto giveUpAt = std::chrono::steady_clock::now() + patience;
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(AgentLockRefusal{.why = utils::PathError("flock", path, errno)});
    if (std::chrono::steady_clock::now() >= giveUpAt)
      return std::unexpected(AgentLockRefusal{.heldByAnother = true, .why = path + " is locked by another process"});
    std::this_thread::sleep_for(kLockRetryGap);
  }
  return fd;
}

// The "packages" member of the state file that an earlier run left; empty when there is none.
utils::Json earlierPackages(const std::string& file) {
  auto bytes = GetJson(file);
  if (!bytes) return utils::Json::object();
  auto state = utils::ParseJsonObject(*bytes);
  if (!state) {
    log::Warn(file + ": " + utils::NotAnObjectReason(*bytes) + "; the install history starts anew");
    return utils::Json::object();
  }
  auto packages = state->find("packages");
  if (packages == state->end() || !packages->second.is_object()) return utils::Json::object();
  return packages->second;
}

// An install's time as the file holds it; empty (the oldest) for an entry of another shape.
std::string timeOf(const utils::Json& install) {
  if (!install.is_object()) return {};
  auto time = install.find("time");
  return time != install.end() && time->is_string() ? time->get<std::string>() : std::string();
}

// Whether a process holds the lock file's lock. The probe's own lock is a shared one, so that
// probes never keep each other out; an agent starting meanwhile tries again for a while.
bool lockIsHeld(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

std::expected<base::UniqueFd, AgentLockRefusal> TakeAgentLock(const std::string& programPath,
                                                              std::chrono::milliseconds patience) {
  if (auto made = makeRunDirectory(programPath + "run"); !made)
    return std::unexpected(AgentLockRefusal{.why = made.error()});
  auto lock = takeLock(programPath + std::string(kAgentLockFile), patience, /*ownOnly=*/true);
  if (!lock && lock.error().heldByAnother) lock.error().why += ": another agent runs in this program directory";
  return lock;
}

StatusBoard::StatusBoard(StatusClocks clocks) : clocks_(std::move(clocks)) {}

std::expected<void, std::string> StatusBoard::Open(const std::string& programPath, std::chrono::milliseconds patience,
                                                   const IsRecordedPackage& recorded) {
  {
    std::lock_guard guard(mutex_);
    if (lock_) return {};  // open already
  }
  auto lock = TakeAgentLock(programPath, patience);
  if (!lock) {
    log::Warn(base::EscapeForLog(lock.error().why) + "; " + std::string(kStatusFile) + " is not written");
    return std::unexpected(std::move(lock.error().why));
  }
  Open(programPath, std::move(*lock), recorded);
  return {};
}

void StatusBoard::Open(const std::string& programPath, base::UniqueFd heldLock, const IsRecordedPackage& recorded) {
  std::lock_guard guard(mutex_);
  if (lock_) return;  // open already
  file_ = programPath + std::string(kStatusFile);
  utils::Json packages = earlierPackages(file_);
  packages.update(packages_);  // installs of this run, should any come before, are newer
  packages_ = std::move(packages);
  keepNewestOthers(recorded, {});
  lock_ = std::move(heldLock);
  const std::string statusLock = programPath + std::string(kStatusLockFile);
  if (auto taken = takeLock(statusLock, std::chrono::seconds(1), /*ownOnly=*/false)) {
    statusLock_ = std::move(*taken);
  } else {
    log::Warn(base::EscapeForLog(taken.error().why) + ": `morva status` and monitoring tools that test it may read " +
              "this agent as not running");
  }
  changed(/*urgent=*/true);  // the file describes this run from now on
}

void StatusBoard::Static(const std::string& version, long pid, const std::string& serverAddress,
                         const std::vector<std::string>& udpAllow, const std::vector<std::string>& signingKeys) {
  std::lock_guard guard(mutex_);
  static_ = {{"version", version},
             {"pid", pid},
             {"serverAddress", serverAddress},
             {"udpAllow", udpAllow},
             {"signingKeys", signingKeys},
             {"started", StatusTime(clocks_.wall())}};
  changed(true);
}

void StatusBoard::ServerAddress(const std::string& address) {
  std::lock_guard guard(mutex_);
  static_["serverAddress"] = address;
  changed(true);
}

void StatusBoard::SigningKeys(const std::vector<std::string>& signingKeys) {
  std::lock_guard guard(mutex_);
  if (static_.value("signingKeys", utils::Json()) == utils::Json(signingKeys)) return;
  static_["signingKeys"] = signingKeys;
  changed(true);
}

void StatusBoard::PollDone(std::chrono::system_clock::time_point at, PollOutcome outcome, std::size_t records,
                           std::optional<std::chrono::seconds> retryAfter) {
  std::lock_guard guard(mutex_);
  poll_ = {{"time", StatusTime(at)},
           {"outcome", pollOutcomeName(outcome)},
           {"records", records},
           {"retryAfter", retryAfter ? utils::Json(retryAfter->count()) : utils::Json()}};
  changed(true);
}

void StatusBoard::NextPollAt(std::chrono::system_clock::time_point at) {
  std::lock_guard guard(mutex_);
  nextPoll_ = StatusTime(at);
  changed(true);
}

void StatusBoard::InstallDone(const std::string& name, const std::string& version,
                              std::chrono::system_clock::time_point at, std::string_view result,
                              const IsRecordedPackage& recorded) {
  std::lock_guard guard(mutex_);
  packages_[name] = {{"version", version}, {"time", StatusTime(at)}, {"result", result}};
  keepNewestOthers(recorded, name);
  changed(true);
}

// Times in the file's form order as text does; `newest`, just written, counts as the newest
// whatever the clock said.
void StatusBoard::keepNewestOthers(const IsRecordedPackage& recorded, const std::string& newest) {
  if (!recorded) return;
  std::vector<std::pair<std::string, std::string>> others;  // (time, name)
  for (const auto& [name, install] : packages_.items())
    if (name != newest && !recorded(name)) others.emplace_back(timeOf(install), name);
  const std::size_t room = kOtherPackagesKept - (newest.empty() || recorded(newest) ? 0 : 1);
  if (others.size() <= room) return;
  std::ranges::sort(others, std::greater<>());
  for (std::size_t i = room; i < others.size(); ++i) packages_.erase(others[i].second);
}

void StatusBoard::DownloadProgress(const std::string& name, std::uint64_t bytes, std::uint64_t total,
                                   std::uint64_t bytesPerSecond) {
  std::lock_guard guard(mutex_);
  const auto now = clocks_.wall();
  // A download's start is an event of its own: the file shows it at once.
  const bool starts = !download_ || download_->name != name;
  if (starts) download_ = Download{.name = name, .started = now, .updated = now};
  download_->bytes = bytes;
  download_->total = total;
  download_->bytesPerSecond = bytesPerSecond;
  download_->updated = now;
  changed(starts);
}

void StatusBoard::DownloadDone(const std::string& name) {
  std::lock_guard guard(mutex_);
  if (download_ && download_->name == name) download_.reset();
  changed(true);
}

void StatusBoard::CollectorState(const std::string& text) {
  std::lock_guard guard(mutex_);
  if (collector_.is_object() && collector_.value("state", std::string()) == text) return;
  collector_ = {{"state", text}, {"since", StatusTime(clocks_.wall())}};
  changed(true);
}

utils::Json StatusBoard::Snapshot() const {
  std::lock_guard guard(mutex_);
  return snapshotLocked();
}

utils::Json StatusBoard::snapshotLocked() const {
  utils::Json state = static_;
  state["poll"] = poll_;
  state["nextPoll"] = nextPoll_;
  state["packages"] = packages_;
  state["collector"] = collector_;
  state["download"] = nullptr;
  if (download_) {
    state["download"] = {{"name", download_->name},
                         {"bytes", download_->bytes},
                         {"total", download_->total},
                         {"bytesPerSecond", download_->bytesPerSecond},
                         {"started", StatusTime(download_->started)},
                         {"updated", StatusTime(download_->updated)}};
  }
  state["updated"] = StatusTime(clocks_.wall());
  return state;
}

void StatusBoard::changed(bool urgent) {
  if (!lock_) return;
  if (!urgent && lastWrite_ && clocks_.steady() - *lastWrite_ < kProgressWriteGap) return;
  write();
}

void StatusBoard::write() {
  lastWrite_ = clocks_.steady();
  auto text = utils::MarshalJson(snapshotLocked(), utils::JsonLayout::Indented);
  std::expected<void, std::string> written = std::unexpected(text ? std::string() : text.error());
  if (text) written = WriteFileAtomically(file_, *text + "\n", 0644);
  // One entry when writing starts to fail, not one a second for as long as a disk stays full.
  if (!written && !lastWriteFailed_) log::Warn(file_ + " not written: " + base::EscapeForLog(written.error()));
  lastWriteFailed_ = !written;
}

namespace {
std::unique_ptr<StatusBoard>& processBoard() {
  static auto board = std::make_unique<StatusBoard>();
  return board;
}
}  // namespace

StatusBoard& Status() { return *processBoard(); }

void ResetStatusForTest() { processBoard() = std::make_unique<StatusBoard>(); }

StatusReading ReadStatus(const std::string& programPath) {
  StatusReading reading;
  // The agent's own lock tells root; everybody else, and root too, may test the public one.
  reading.running =
      lockIsHeld(programPath + std::string(kStatusLockFile)) || lockIsHeld(programPath + std::string(kAgentLockFile));
  const std::string file = programPath + std::string(kStatusFile);
  if (!isExist(file)) {
    reading.problem = "no " + file;
    return reading;
  }
  auto bytes = GetJson(file);
  if (!bytes) {
    reading.problem = bytes.error();
    return reading;
  }
  reading.state = utils::ParseJsonObject(*bytes);
  if (!reading.state) reading.problem = file + ": " + utils::NotAnObjectReason(*bytes);
  return reading;
}

std::string StatusTime(std::chrono::system_clock::time_point at) { return utils::UtcText(at); }

std::optional<std::chrono::system_clock::time_point> ParseStatusTime(std::string_view text) {
  return utils::ParseUtcText(text);
}

}  // namespace morva::file_do
