#pragma once
// A log sink that writes to a file named from a strftime pattern of the entry's local time, so a new
// file begins every day. Each time it begins a file it points a symbolic link at it. The files of
// its pattern (and nothing else) are cleaned up when a file begins and after every
// `cleanupEvery` bytes written: those last modified more than `maxAge` before are removed (never
// the current file nor the one last modified before it), then the oldest until all together hold
// at most `maxTotalBytes`. When the current file alone would
// pass that bound, the sink empties it and writes one entry saying so.
//
// Thread safety: writes and the change of file are serialised by the sink's own lock. The
// clean-up runs on the process's FileCleanupWorker while one lives, otherwise on the writing
// thread; the sink starts no thread.
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/uniqueFd.hpp"

namespace morva::log {

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Options {
    std::chrono::seconds maxAge = std::chrono::hours(24 * 7);
    std::uint64_t maxTotalBytes = 0;  // 0: no bound
    std::uint64_t cleanupEvery = std::uint64_t{4} << 20;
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
  void append(std::string_view formatted);
  void emptyCurrentFile(const spdlog::details::log_msg& cause);
  void requestCleanup(std::chrono::system_clock::time_point when);

  std::string pattern_;
  std::string linkName_;
  Options options_;
  std::string currentName_;
  base::UniqueFd fd_;
  std::uint64_t currentSize_ = 0;   // bytes in the current file
  std::uint64_t sinceCleanup_ = 0;  // bytes written since the last clean-up was asked for
  std::shared_ptr<std::atomic<bool>> cleanupQueued_ = std::make_shared<std::atomic<bool>>(false);
};

// The thread that cleans up the log files, so that no writing thread waits for it. While one
// lives it is the process's worker, and the sinks hand it their clean-ups; its end drops those not
// begun and joins the thread. Start-up owns one for the run.
class FileCleanupWorker {
 public:
  FileCleanupWorker();
  ~FileCleanupWorker();
  FileCleanupWorker(const FileCleanupWorker&) = delete;
  FileCleanupWorker& operator=(const FileCleanupWorker&) = delete;

  // Runs `job` on the process's worker when there is one, otherwise at once on this thread.
  static void Run(std::function<void()> job);

  // Waits until the jobs handed over so far are done. For tests.
  void WaitIdle();

 private:
  void serve(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool busy_ = false;                       // guarded by mutex_
  std::jthread thread_;                     // last: it starts when the rest is in place
};

}  // namespace morva::log
