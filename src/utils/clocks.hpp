#pragma once
// What the agent can tell about a wall clock that may be set wrong (a flat battery, a bad time
// server, a hand): the UTC text of a moment, a watch that sees the wall clock step against the time
// that really passed, the start-up check against the build's own time, and the note that follows a
// certificate refused for its dates. Every function is safe from any thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morva::utils {

// A moment as RFC 3339 in UTC, to the second: "2024-05-01T12:00:00Z".
std::string UtcText(std::chrono::system_clock::time_point at);

// The moment of a text in exactly UtcText's form, a valid date and time; none for any other text.
std::optional<std::chrono::system_clock::time_point> ParseUtcText(std::string_view text);

// The build's own time in seconds since the epoch: the commit time that the package build stamps
// (MORVA_BUILD_TIME); 0 in builds that set none.
std::int64_t BuildTime();

// Whether `now` lies before `builtAt` (seconds since the epoch), so that the clock is known to be
// wrong; never for 0, a build without a time.
bool ClockBeforeBuild(std::chrono::system_clock::time_point now, std::int64_t builtAt);

// The wall clock and the time since boot, read together. The time since boot is CLOCK_BOOTTIME,
// which goes on through a suspend, so that a night in suspend is no step.
struct ClockReading {
  std::chrono::system_clock::time_point wall;
  std::chrono::nanoseconds sinceBoot{0};
};
ClockReading ReadClocks();

// A wall clock that moves this much more or less than the time since boot has been stepped.
inline constexpr std::chrono::minutes kClockStep{5};

// Compares each reading with the one before it. Thread-safe.
class ClockStepWatch {
 public:
  // How far the wall clock stepped since the last reading (forward above 0, backward below), when
  // that is more than kClockStep; none otherwise and at the first reading. A step is reported once:
  // the next reading is compared with this one.
  std::optional<std::chrono::nanoseconds> Observe(const ClockReading& now);

 private:
  std::mutex mutex_;
  std::optional<ClockReading> last_;  // guarded by mutex_
};

// Reads the clocks into the process's watch: one Warn entry for each step it sees. The loops call
// it before every pass.
void WarnOfClockStep();

// One Error entry naming both times when `now` lies before `builtAt` (seconds since the epoch), the
// commit time that the package build stamps. 0 (a build without one) checks nothing.
void ErrorIfClockBeforeBuild(std::chrono::system_clock::time_point now, std::int64_t builtAt);

// Whether a transport failure's text is a certificate refused for its dates (libcurl with OpenSSL:
// "SSL certificate problem: certificate is not yet valid", "… certificate has expired").
bool IsCertificateDateFailure(std::string_view failure);

// For the caller that has just logged a transport failure: when it is such a refusal, one Warn
// entry giving this terminal's clock in UTC, since the clock may be what is wrong.
void WarnOfClockAfterCertificateFailure(std::string_view failure);

}  // namespace morva::utils
