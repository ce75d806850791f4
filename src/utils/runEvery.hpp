#pragma once
// The shape of every loop of the agent: a one-pass function that returns the pause it wants, run
// again after that pause until a stop is requested. The pause is a wait that a stop request cuts
// short, so a loop can be ended at once; tests pass a sleeper of their own and never wait for real
// time.
#include <chrono>
#include <functional>
#include <stop_token>

namespace morva::utils {

// Waits for the duration unless a stop is requested first; true when the whole pause passed,
// false when the wait ended for the stop.
using Sleeper = std::function<bool(std::stop_token, std::chrono::nanoseconds)>;

// The real clock's sleeper (steady time, any duration up to nanoseconds::max()).
bool SleepUnlessStopped(std::stop_token stop, std::chrono::nanoseconds duration);

using Pass = std::function<std::chrono::nanoseconds()>;

// The shortest pause between two passes of any loop, whatever the pass asks for.
inline constexpr std::chrono::nanoseconds kShortestPause = std::chrono::milliseconds(100);

// Runs `pass`, then pauses for what it returned (at least kShortestPause) through `sleeper`, and
// again, until a stop is requested (checked before every pass and by the pause). The first pass
// runs at once, or after `initialDelay` when that is above 0 (a pause like the others, which a
// stop request cuts short, but without the floor). Before every pass it looks for a step of the wall
// clock (WarnOfClockStep, clocks.hpp).
void RunEvery(std::stop_token stop, const Pass& pass, const Sleeper& sleeper = SleepUnlessStopped,
              std::chrono::nanoseconds initialDelay = std::chrono::nanoseconds::zero());

}  // namespace morva::utils
