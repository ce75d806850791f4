#pragma once
// The server's two records, the requests file and the transfers file: JSON lines appended and
// flushed one at a time, so that a test or a simulation reads them while the server runs.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace morva::devserver {

class JsonLinesFile {
 public:
  JsonLinesFile() = default;  // records nothing

  // Opens `path` for appending; throws std::runtime_error naming `what` when it cannot.
  JsonLinesFile(const std::filesystem::path& path, const std::string& what) {
    if (path.empty()) return;
    out_.open(path, std::ios::binary | std::ios::app);
    if (!out_) throw std::runtime_error("cannot open the " + what + " file " + path.string());
  }

  bool IsOpen() const { return out_.is_open(); }

  template <class JsonObject>
  void Append(const JsonObject& line) {
    if (!IsOpen()) return;
    // Request bodies and paths are not always UTF-8; replace what JSON cannot hold rather than drop the line.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    out_ << text << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

// Now as the records' "time": seconds since the Unix epoch, to the millisecond.
inline double EpochSecondsNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) / 1000.0;
}

// The raw path and query of a request target, split at the first '?': the agent does not
// percent-encode, and the records keep the exact address it sent.
inline std::pair<std::string, std::string> SplitTarget(const std::string& target) {
  auto mark = target.find('?');
  if (mark == std::string::npos) return {target, ""};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

}  // namespace morva::devserver
