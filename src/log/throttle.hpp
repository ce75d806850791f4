#pragma once
// A bound on how often one kind of entry is written, so that whoever can trigger the entry (a
// sender of datagrams, for instance) cannot decide how much is logged. At most `perWindow`
// entries pass in each window; the others are counted, and the count is handed out with the next
// entry that passes, to be written as one entry of its own. Not thread-safe: one owner.
#include <chrono>
#include <cstddef>
#include <functional>

namespace morva::log {

class Throttle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit Throttle(std::size_t perWindow, std::chrono::steady_clock::duration window = std::chrono::seconds(1),
                    Clock clock = std::chrono::steady_clock::now)
      : perWindow_(perWindow), window_(window), clock_(std::move(clock)) {}

  struct Verdict {
    bool write = false;       // this entry may be written
    std::size_t leftOut = 0;  // entries held back before it, to be reported first (when write)
  };

  Verdict Admit() {
    const auto now = clock_();
    if (now - windowStart_ >= window_) {
      windowStart_ = now;
      passed_ = 0;
    }
    if (passed_ >= perWindow_) {
      ++heldBack_;
      return {};
    }
    ++passed_;
    Verdict verdict{true, heldBack_};
    heldBack_ = 0;
    return verdict;
  }

 private:
  std::size_t perWindow_;
  std::chrono::steady_clock::duration window_;
  Clock clock_;
  std::chrono::steady_clock::time_point windowStart_{};
  std::size_t passed_ = 0;
  std::size_t heldBack_ = 0;
};

}  // namespace morva::log
