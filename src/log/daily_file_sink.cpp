#include "log/daily_file_sink.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "base/errnoText.hpp"
#include "base/fdIo.hpp"

namespace morva::log {
namespace {

// The strftime fields that a file name pattern may use; anything else after "%" is refused, so a
// stray percent sign is caught when the logger is built rather than giving odd file names.
constexpr std::string_view kDateFields = "AaBbCcDdeFHIjklMmnpRrSTtUuVvWwXxYyZz%";

void reportToStderr(const std::string& what) { std::fprintf(stderr, "log file writer: %s\n", what.c_str()); }

// A glob that matches every name the pattern can produce: each date field becomes "*".
std::string globOf(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      ++i;
      out += pattern[i] == '%' ? std::string("%") : std::string("*");
      continue;
    }
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Creates the missing directories above `file`, each with mode 0755 (before the file mask).
void createParentDirectories(const std::string& file) {
  std::filesystem::path parent = std::filesystem::path(file).parent_path();
  std::filesystem::path partial;
  for (const auto& element : parent) {
    partial /= element;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return;  // open() reports it
  }
}

// What a clean-up needs, taken from the sink when it is asked for.
struct CleanupPlan {
  std::string pattern;
  std::string current;  // the file being written, never removed
  std::string link;
  std::time_t cutoff;  // files last modified before go
  std::uint64_t maxTotalBytes;
};

struct LogFile {
  std::string path;
  std::uint64_t size;
  std::time_t modified;
};

// The regular files that the pattern names, but the link.
std::vector<LogFile> filesOf(const std::string& pattern, const std::string& link) {
  std::vector<LogFile> files;
  glob_t found{};
  if (::glob(globOf(pattern).c_str(), 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) {
      struct stat st {};
      if (link == found.gl_pathv[i] || ::lstat(found.gl_pathv[i], &st) != 0 || !S_ISREG(st.st_mode)) continue;
      files.push_back({found.gl_pathv[i], static_cast<std::uint64_t>(st.st_size), st.st_mtime});
    }
  }
  ::globfree(&found);
  return files;
}

bool removed(const LogFile& file) {
  if (::unlink(file.path.c_str()) == 0) return true;
  reportToStderr("remove " + file.path + ": " + base::ErrnoText(errno));
  return false;
}

// The file written last before the current one: the newest of the others by modification time,
// which the clock of their writing set. "" when there is none.
std::string previousOf(const std::vector<LogFile>& files, const std::string& current) {
  const LogFile* previous = nullptr;
  for (const auto& file : files)
    if (file.path != current &&
        (previous == nullptr || std::tie(file.modified, file.path) > std::tie(previous->modified, previous->path)))
      previous = &file;
  return previous != nullptr ? previous->path : std::string();
}

// A scan of the log's own directory: the files older than the cut-off go, but for the current and
// the previous one (a clock stepped forward makes every earlier file look old, and those two show
// what happened); then the oldest others until all together, the current one included, are within
// the bound.
void cleanUp(const CleanupPlan& plan) {
  std::vector<LogFile> files = filesOf(plan.pattern, plan.link);
  const std::string previous = previousOf(files, plan.current);
  std::vector<LogFile> kept;
  std::uint64_t total = 0;
  for (auto& file : files) {
    const bool agedOut = file.path != plan.current && file.path != previous && file.modified < plan.cutoff;
    if (agedOut && removed(file)) continue;
    total += file.size;
    kept.push_back(std::move(file));
  }
  if (plan.maxTotalBytes == 0) return;
  std::sort(kept.begin(), kept.end(), [](const LogFile& a, const LogFile& b) {
    return std::tie(a.modified, a.path) < std::tie(b.modified, b.path);
  });
  for (const auto& file : kept) {
    if (total <= plan.maxTotalBytes) return;
    if (file.path != plan.current && removed(file)) total -= file.size;
  }
}

}  // namespace

DailyFileSink::DailyFileSink(std::string pattern, std::string linkName, Options options)
    : pattern_(std::move(pattern)), linkName_(std::move(linkName)), options_(options) {
  if (auto error = PatternError(pattern_)) throw std::invalid_argument(*error);
}

DailyFileSink::~DailyFileSink() = default;

std::optional<std::string> DailyFileSink::PatternError(const std::string& pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 >= pattern.size()) return "pattern " + pattern + ": a \"%\" ends the pattern";
    char field = pattern[++i];
    if (kDateFields.find(field) == std::string_view::npos)
      return "pattern " + pattern + ": unknown date field %" + field;
  }
  return std::nullopt;
}

std::string DailyFileSink::FileNameFor(const std::string& pattern, std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::vector<char> buffer(pattern.size() * 8 + 256);
  std::size_t n = std::strftime(buffer.data(), buffer.size(), pattern.c_str(), &local);
  return std::string(buffer.data(), n);
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string name = FileNameFor(pattern_, msg.time);
  if (name != currentName_ && !beginFile(name, msg.time)) return;  // entry lost for this output
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (options_.maxTotalBytes > 0 && currentSize_ + formatted.size() > options_.maxTotalBytes) emptyCurrentFile(msg);
  append(std::string_view(formatted.data(), formatted.size()));
  if (sinceCleanup_ >= options_.cleanupEvery) requestCleanup(msg.time);
}

// One write per entry on an O_APPEND descriptor: entries never interleave, not even with another
// process appending to the same day's file.
void DailyFileSink::append(std::string_view formatted) {
  auto written = base::WriteAll(fd_.get(), formatted);
  if (!written) reportToStderr("write " + currentName_ + ": " + base::ErrnoText(written.error()));
  currentSize_ += formatted.size();
  sinceCleanup_ += formatted.size();
}

// The older files are the clean-up's; this one the sink cuts itself, at once, since no removal of
// others can bring it under the bound.
void DailyFileSink::emptyCurrentFile(const spdlog::details::log_msg& cause) {
  if (::ftruncate(fd_.get(), 0) != 0) {
    reportToStderr("truncate " + currentName_ + ": " + base::ErrnoText(errno));
    return;
  }
  currentSize_ = 0;
  std::string text =
      fmt::format("log file {} emptied: it had reached log_max_size ({} bytes)", currentName_, options_.maxTotalBytes);
  spdlog::details::log_msg note(cause.time, spdlog::source_loc{}, cause.logger_name, spdlog::level::warn, text);
  spdlog::memory_buf_t formatted;
  formatter_->format(note, formatted);
  append(std::string_view(formatted.data(), formatted.size()));
}

bool DailyFileSink::beginFile(const std::string& name, std::chrono::system_clock::time_point when) {
  createParentDirectories(name);
  base::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    reportToStderr("open " + name + ": " + base::ErrnoText(errno));
    return false;
  }
  struct stat st {};
  currentSize_ = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = std::move(fd);
  currentName_ = name;
  pointLinkAt(name);
  requestCleanup(when);
  return true;
}

// The link is made under a temporary name and renamed over the old one, so it never goes missing.
void DailyFileSink::pointLinkAt(const std::string& name) {
  namespace fs = std::filesystem;
  if (linkName_.empty() || linkName_ == name) return;
  fs::path file(name), link(linkName_);
  std::string target =
      file.parent_path() == link.parent_path() ? file.filename().string() : fs::absolute(file).string();
  std::string temporary = linkName_ + ".link-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0) {
    reportToStderr("symlink " + temporary + ": " + base::ErrnoText(errno));
    return;
  }
  if (::rename(temporary.c_str(), linkName_.c_str()) != 0) {
    reportToStderr("rename " + temporary + " to " + linkName_ + ": " + base::ErrnoText(errno));
    ::unlink(temporary.c_str());
  }
}

// One clean-up at a time per sink: a request while one waits adds nothing.
void DailyFileSink::requestCleanup(std::chrono::system_clock::time_point when) {
  sinceCleanup_ = 0;
  if (cleanupQueued_->exchange(true)) return;
  CleanupPlan plan{pattern_, currentName_, linkName_, std::chrono::system_clock::to_time_t(when - options_.maxAge),
                   options_.maxTotalBytes};
  FileCleanupWorker::Run([plan = std::move(plan), queued = cleanupQueued_] {
    queued->store(false);
    cleanUp(plan);
  });
}

namespace {

std::mutex gWorkerMutex;
FileCleanupWorker* gWorker = nullptr;  // guarded by gWorkerMutex

}  // namespace

FileCleanupWorker::FileCleanupWorker() : thread_([this](std::stop_token stop) { serve(stop); }) {
  std::lock_guard lock(gWorkerMutex);
  gWorker = this;
}

FileCleanupWorker::~FileCleanupWorker() {
  {
    std::lock_guard lock(gWorkerMutex);
    if (gWorker == this) gWorker = nullptr;
  }
  thread_.request_stop();
  thread_.join();
}

void FileCleanupWorker::Run(std::function<void()> job) {
  {
    std::lock_guard lock(gWorkerMutex);
    if (gWorker != nullptr) {
      std::lock_guard jobsLock(gWorker->mutex_);
      gWorker->jobs_.push_back(std::move(job));
      gWorker->changed_.notify_all();
      return;
    }
  }
  job();
}

void FileCleanupWorker::WaitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void FileCleanupWorker::serve(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (changed_.wait(lock, stop, [this] { return !jobs_.empty(); })) {
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace morva::log
