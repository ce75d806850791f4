#pragma once
// A bound on how often one kind of entry is written, so that whoever can trigger the entry (a
// sender of datagrams, for instance) cannot decide how much is logged. At most `perWindow`
// entries pass in each window; the others are counted, and the count is handed out with the next
// entry that passes, to be written as one entry of its own. Not thread-safe: one owner.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <source_location>
#include <string_view>
#include <utility>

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

// One Throttle for each call site (source file and line) that consults it, shared by every thread:
// a site's entries are counted together, whichever thread writes them. Thread-safe. The table
// grows with the call sites only, a fixed number in the program.
class SiteThrottles {
 public:
  explicit SiteThrottles(std::size_t perWindow, std::chrono::steady_clock::duration window = std::chrono::seconds(1),
                         Throttle::Clock clock = std::chrono::steady_clock::now)
      : perWindow_(perWindow), window_(window), clock_(std::move(clock)) {}

  Throttle::Verdict Admit(const std::source_location& site) {
    std::lock_guard lock(mutex_);
    return sites_.try_emplace(Site{site.file_name(), site.line()}, perWindow_, window_, clock_).first->second.Admit();
  }

 private:
  using Site = std::pair<std::string_view, std::uint_least32_t>;  // file names live for the whole run

  std::size_t perWindow_;
  std::chrono::steady_clock::duration window_;
  Throttle::Clock clock_;
  std::mutex mutex_;
  std::map<Site, Throttle> sites_;  // guarded by mutex_
};

}  // namespace morva::log
