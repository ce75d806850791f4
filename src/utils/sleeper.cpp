/*
 * Pause asks one process-wide function object, which SetSleeper overwrites without a lock, and
 * really sleeps only while that object is empty.
 */
#include "utils/sleeper.hpp"

#include <thread>

namespace morva::utils {
namespace {

Sleeper& currentSleeper() {
  static Sleeper sleeper;
  return sleeper;
}

}  // namespace

void Pause(std::chrono::nanoseconds duration) {
  if (currentSleeper()) {
    currentSleeper()(duration);
    return;
  }
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

void SetSleeper(Sleeper sleeper) { currentSleeper() = std::move(sleeper); }

}  // namespace morva::utils
