#include "utils/pacing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <random>

#include <unistd.h>

#include "log/log.hpp"

namespace morva::utils {
namespace {

std::mt19937_64 seededGenerator() {
  try {
    std::random_device device;
    std::seed_seq seeds{device(), device(), device(), device()};
    return std::mt19937_64(seeds);
  } catch (const std::exception&) {
    // Without the system's entropy, the clock's nanoseconds and the process still differ between
    // terminals started together.
    const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::seed_seq seeds{static_cast<std::uint32_t>(now), static_cast<std::uint32_t>(now >> 32),
                        static_cast<std::uint32_t>(::getpid())};
    return std::mt19937_64(seeds);
  }
}

// A floating-point count of nanoseconds, floored, within the range of a pause.
std::chrono::nanoseconds nanosecondsOf(long double count) {
  constexpr auto longest = static_cast<long double>(std::chrono::nanoseconds::max().count());
  if (!(count < longest)) return std::chrono::nanoseconds::max();
  if (count <= 0) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::floor(count)));
}

}  // namespace

RandomSource SeededRandomSource() {
  // The top 53 bits of a draw make a double of [0, 1) exactly; a distribution object may round up
  // to 1.
  return [generator = seededGenerator()]() mutable { return static_cast<double>(generator() >> 11) * 0x1.0p-53; };
}

std::chrono::nanoseconds Jitter::Spread(std::chrono::nanoseconds base) const {
  if (!spreads() || base <= std::chrono::nanoseconds::zero()) return base;
  // Long double (80 or 128 bits on x86-64, ARM64, MIPS64 and LoongArch) holds every count of
  // nanoseconds exactly, so a draw of 0.5 gives `base` itself. On 32-bit ARM it is a double, and a
  // pause may come out 1 ns from its exact floor.
  const auto length = static_cast<long double>(base.count());
  const long double width = length * percent / 100;
  return nanosecondsOf(length + width * (2.0L * random() - 1));
}

std::chrono::nanoseconds Jitter::Splay(std::chrono::nanoseconds base) const {
  if (!spreads() || base <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return nanosecondsOf(static_cast<long double>(base.count()) * random());
}

std::chrono::nanoseconds PauseAfter(const Jitter& jitter, std::chrono::nanoseconds base,
                                    std::optional<std::chrono::seconds> retryAfter) {
  std::chrono::nanoseconds pause = std::max(kShortestPause, jitter.Spread(base));
  if (retryAfter) pause = std::max<std::chrono::nanoseconds>(pause, std::min(*retryAfter, kLongestRetryAfter));
  return pause;
}

std::chrono::nanoseconds LoggedPauseAfter(const Jitter& jitter, const BasePause& base,
                                          std::optional<std::chrono::seconds> retryAfter, std::string_view what) {
  const std::chrono::nanoseconds pause = PauseAfter(jitter, base.length, retryAfter);
  if (!jitter.spreads() && !retryAfter) return pause;
  std::string why = base.meaning;
  if (jitter.spreads()) why += ", pollJitter " + std::to_string(jitter.percent) + " %";
  if (retryAfter) why += ", Retry-After " + SecondsText(std::min(*retryAfter, kLongestRetryAfter));
  log::Info("next " + std::string(what) + " in " + SecondsText(pause) + " (" + why + ")");
  return pause;
}

std::chrono::nanoseconds LoggedSplay(const Jitter& jitter, const BasePause& base, std::string_view what) {
  if (!jitter.spreads()) return std::chrono::nanoseconds::zero();
  const std::chrono::nanoseconds splay = jitter.Splay(base.length);
  log::Info("first " + std::string(what) + " in " + SecondsText(splay) + " (a random wait of up to " + base.meaning +
            ", pollJitter " + std::to_string(jitter.percent) + " %)");
  return splay;
}

void RunSpread(std::stop_token stop, const Pass& pass, const Sleeper& sleeper, const Jitter& jitter,
               const BasePause& base, std::string_view what) {
  const std::chrono::nanoseconds splay = LoggedSplay(jitter, base, what);
  RunEvery(
      stop,
      [&] {
        return LoggedPauseAfter(jitter, {pass(), base.meaning}, std::nullopt, what);
      },
      sleeper, splay);
}

std::string SecondsText(std::chrono::nanoseconds duration) {
  // Rounded by hand: the chrono rounding of the longest pause would overflow.
  const std::int64_t nanos = std::max(duration, std::chrono::nanoseconds::zero()).count();
  const std::int64_t millis = nanos / 1'000'000 + (nanos % 1'000'000 >= 500'000 ? 1 : 0);
  std::string text = std::to_string(millis / 1000);
  if (const auto part = millis % 1000; part != 0) {
    std::string digits = std::to_string(1000 + part).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text + " s";
}

}  // namespace morva::utils
