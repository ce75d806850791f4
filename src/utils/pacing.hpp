#pragma once
// How long a loop pauses, decided in one place: the loop's own pause, spread at random when the
// administrator asks for it (so that a fleet of terminals powered on together does not ask the
// server in step), never below the loop runner's floor, and at least as long as a busy server asked
// for in its Retry-After, up to a bound. The random source is a parameter, so tests get exact
// pauses.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/runEvery.hpp"

namespace morva::utils {

// Draws a number from [0, 1), uniformly.
using RandomSource = std::function<double()>;

// A generator of its own, seeded from the system's entropy, so that terminals started in the same
// second draw differently. One per loop: not for use from two threads at once.
RandomSource SeededRandomSource();

// The longest wait a server's Retry-After can impose; a longer one counts as this long, so that a
// wrong or hostile answer cannot silence a terminal for days.
inline constexpr std::chrono::seconds kLongestRetryAfter = std::chrono::hours(6);

// The spread of a loop's pauses: `percent` (0 to 50) of each pause either side, drawn from
// `random`. With 0 (or without a source) every pause stays exact and the first pass runs at once.
struct Jitter {
  int percent = 0;
  RandomSource random;

  bool spreads() const { return percent > 0 && random; }
  // Drawn uniformly from [base - percent %, base + percent %); `base` itself when nothing spreads.
  std::chrono::nanoseconds Spread(std::chrono::nanoseconds base) const;
  // The wait before a loop's first pass, drawn uniformly from [0, base): a full splay over one
  // pause. None when nothing spreads.
  std::chrono::nanoseconds Splay(std::chrono::nanoseconds base) const;
};

// The pause after a pass: `base` spread by `jitter`, at least kShortestPause; with a Retry-After,
// at least that long, counted up to kLongestRetryAfter.
std::chrono::nanoseconds PauseAfter(const Jitter& jitter, std::chrono::nanoseconds base,
                                    std::optional<std::chrono::seconds> retryAfter = std::nullopt);

// A loop's own pause and what it stands for in a log entry ("SleepTime 20 s").
struct BasePause {
  std::chrono::nanoseconds length{0};
  std::string meaning;
};

// PauseAfter, and one Info entry about it when the pause was drawn or a Retry-After counted, e.g.
// "next poll in 18.4 s (SleepTime 20 s, pollJitter 10 %)"; `what` names the loop's pass ("poll").
// Nothing is logged for an exact pause.
std::chrono::nanoseconds LoggedPauseAfter(const Jitter& jitter, const BasePause& base,
                                          std::optional<std::chrono::seconds> retryAfter, std::string_view what);

// The splay before a loop's first pass, with one Info entry about it when it is drawn, e.g.
// "first poll in 7.3 s (a random wait of up to SleepTime 20 s, pollJitter 10 %)"; none and nothing logged
// when nothing spreads.
std::chrono::nanoseconds LoggedSplay(const Jitter& jitter, const BasePause& base, std::string_view what);

// RunEvery for a loop whose pass always asks for `base`: the first pass after LoggedSplay, each pause
// through LoggedPauseAfter. With a jitter that does not spread, exactly RunEvery.
void RunSpread(std::stop_token stop, const Pass& pass, const Sleeper& sleeper, const Jitter& jitter,
               const BasePause& base, std::string_view what);

// A duration for log entries in seconds, to the millisecond, without trailing zeros: "18.4 s",
// "120 s", "0.1 s". Below 0 counts as 0.
std::string SecondsText(std::chrono::nanoseconds duration);

}  // namespace morva::utils
