#include "log/daily_file_sink.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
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
  // One write per entry on an O_APPEND descriptor: entries never interleave, not even with another
  // process appending to the same day's file.
  auto written = base::WriteAll(fd_.get(), std::string_view(formatted.data(), formatted.size()));
  if (!written) reportToStderr("write " + currentName_ + ": " + base::ErrnoText(written.error()));
}

bool DailyFileSink::beginFile(const std::string& name, std::chrono::system_clock::time_point when) {
  createParentDirectories(name);
  base::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    reportToStderr("open " + name + ": " + base::ErrnoText(errno));
    return false;
  }
  fd_ = std::move(fd);
  currentName_ = name;
  pointLinkAt(name);
  removeOldFiles(when);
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

// A scan of the log's own directory, a handful of files: cheap enough for the entry that begins a
// day's file to wait for it, which needs no thread of its own.
void DailyFileSink::removeOldFiles(std::chrono::system_clock::time_point when) {
  const std::time_t cutoff = std::chrono::system_clock::to_time_t(when - options_.maxAge);
  glob_t found{};
  if (::glob(globOf(pattern_).c_str(), 0, nullptr, &found) != 0) {
    ::globfree(&found);
    return;
  }
  for (std::size_t i = 0; i < found.gl_pathc; ++i) {
    std::string path = found.gl_pathv[i];
    struct stat st {};
    if (path == currentName_ || path == linkName_ || ::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_mtime >= cutoff) continue;
    if (::unlink(path.c_str()) != 0) reportToStderr("remove " + path + ": " + base::ErrnoText(errno));
  }
  ::globfree(&found);
}

}  // namespace morva::log
