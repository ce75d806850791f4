#pragma once
// The server's stop as slow answers see it: a delayed reply or a throttled download sleeps until
// its time or until the server stops, whichever comes first, so a stop never waits on them.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace morva::devserver {

class StopFlag {
 public:
  void Raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }

  bool Raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
  }

  // Sleeps until `until`; false when the stop came first (at once when it came before the call).
  bool SleepUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_until(lock, until, [this] { return raised_; });
  }

  bool SleepFor(std::chrono::steady_clock::duration pause) {
    return SleepUntil(std::chrono::steady_clock::now() + pause);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

}  // namespace morva::devserver
