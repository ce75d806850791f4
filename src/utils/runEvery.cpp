#include "utils/runEvery.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "utils/clocks.hpp"

namespace morva::utils {
namespace {

// A wait on the steady clock overflows its deadline for very long durations; such a pause is
// taken in pieces of a year, which is as good as for ever here.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365);

}  // namespace

bool SleepUnlessStopped(std::stop_token stop, std::chrono::nanoseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wakeUp;
  std::unique_lock lock(mutex);
  while (duration > std::chrono::nanoseconds::zero()) {
    const auto piece = std::min(duration, kLongestWait);
    // Nothing but the stop request ends the wait early: nobody notifies this variable.
    wakeUp.wait_for(lock, stop, piece, [] { return false; });
    if (stop.stop_requested()) return false;
    duration -= piece;
  }
  return !stop.stop_requested();
}

void RunEvery(std::stop_token stop, const Pass& pass, const Sleeper& sleeper, std::chrono::nanoseconds initialDelay) {
  if (initialDelay > std::chrono::nanoseconds::zero() && !sleeper(stop, initialDelay)) return;
  // A pause of nothing (a SleepTime of 0, a fraction, or below 0) would make a loop ask the server
  // as fast as it answers: the floor keeps every loop to a few passes a second.
  while (!stop.stop_requested()) {
    // Every loop passes here often: a step of the wall clock is seen within a pass of one of them.
    WarnOfClockStep();
    if (!sleeper(stop, std::max(pass(), kShortestPause))) return;
  }
}

}  // namespace morva::utils
