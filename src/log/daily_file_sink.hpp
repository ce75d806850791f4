#pragma once
// A log sink that writes to a file named from a strftime pattern of the entry's local time, so a new
// file begins every day. Each time it begins a file it points a symbolic link at it and removes the
// files of the same pattern that were last modified more than `maxAge` before the entry.
//
// Thread safety: writes, the change of file and the removal of old files are serialised by the
// sink's own lock; the removal runs on the writing thread, so the sink starts no thread.
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/uniqueFd.hpp"

namespace morva::log {

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Options {
    std::chrono::seconds maxAge = std::chrono::hours(24 * 7);
  };

  // Fails (throws std::invalid_argument) when the pattern holds a "%" field that is no date field.
  DailyFileSink(std::string pattern, std::string linkName, Options options);
  DailyFileSink(std::string pattern, std::string linkName)
      : DailyFileSink(std::move(pattern), std::move(linkName), Options{}) {}
  ~DailyFileSink() override;

  // The reason why `pattern` cannot name files, or none.
  static std::optional<std::string> PatternError(const std::string& pattern);
  // The file name for a moment in local time.
  static std::string FileNameFor(const std::string& pattern, std::chrono::system_clock::time_point when);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  bool beginFile(const std::string& name, std::chrono::system_clock::time_point when);
  void pointLinkAt(const std::string& name);
  void removeOldFiles(std::chrono::system_clock::time_point when);

  std::string pattern_;
  std::string linkName_;
  Options options_;
  std::string currentName_;
  base::UniqueFd fd_;
};

}  // namespace morva::log
