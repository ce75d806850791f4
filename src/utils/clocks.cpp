#include "utils/clocks.hpp"

#include <time.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "log/log.hpp"

namespace morva::utils {
namespace {

// "4745 d 00:00:12", "00:06:40": the length of a step, to the second.
std::string stepLengthText(std::chrono::nanoseconds step) {
  const auto total = std::chrono::round<std::chrono::seconds>(step < step.zero() ? -step : step).count();
  const long long days = total / 86400, hours = total / 3600 % 24, minutes = total / 60 % 60, seconds = total % 60;
  std::array<char, 64> text{};
  if (days > 0) {
    std::snprintf(text.data(), text.size(), "%lld d %02lld:%02lld:%02lld", days, hours, minutes, seconds);
  } else {
    std::snprintf(text.data(), text.size(), "%02lld:%02lld:%02lld", hours, minutes, seconds);
  }
  return text.data();
}

ClockStepWatch& processWatch() {
  static ClockStepWatch watch;
  return watch;
}

}  // namespace

std::string UtcText(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text.data(), n);
}

std::optional<std::chrono::system_clock::time_point> ParseUtcText(std::string_view text) {
  // Digits where UtcText writes them, then its own text again: no other spelling of a moment, and no
  // 30 February, reads as one.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::tm utc{};
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(5, 2) - 1;
  utc.tm_mday = number(8, 2);
  utc.tm_hour = number(11, 2);
  utc.tm_min = number(14, 2);
  utc.tm_sec = number(17, 2);
  const std::time_t seconds = ::timegm(&utc);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(seconds);
  if (UtcText(at) != text) return std::nullopt;
  return at;
}

#ifndef MORVA_BUILD_TIME
#error "MORVA_BUILD_TIME comes from the build (CMakeLists.txt)"
#endif

std::int64_t BuildTime() { return MORVA_BUILD_TIME; }

bool ClockBeforeBuild(std::chrono::system_clock::time_point now, std::int64_t builtAt) {
  return builtAt > 0 && now < std::chrono::system_clock::time_point(std::chrono::seconds(builtAt));
}

ClockReading ReadClocks() {
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return {std::chrono::system_clock::now(), std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec)};
}

std::optional<std::chrono::nanoseconds> ClockStepWatch::Observe(const ClockReading& now) {
  std::lock_guard lock(mutex_);
  const std::optional<ClockReading> last = std::exchange(last_, now);
  if (!last) return std::nullopt;
  const auto step = (now.wall - last->wall) - (now.sinceBoot - last->sinceBoot);
  if (step > kClockStep || step < -kClockStep) return std::chrono::duration_cast<std::chrono::nanoseconds>(step);
  return std::nullopt;
}

void WarnOfClockStep() {
  // Read and compared in one turn: two loops that read at once must not compare out of order.
  static std::mutex readingOrder;
  std::lock_guard lock(readingOrder);
  const ClockReading now = ReadClocks();
  const auto step = processWatch().Observe(now);
  if (!step) return;
  log::Warn("the wall clock stepped " + std::string(*step > step->zero() ? "forward" : "back") + " by " +
            stepLengthText(*step) + " against the time since boot; it now reads " + UtcText(now.wall));
}

void ErrorIfClockBeforeBuild(std::chrono::system_clock::time_point now, std::int64_t builtAt) {
  if (!ClockBeforeBuild(now, builtAt)) return;
  const auto built = std::chrono::system_clock::time_point(std::chrono::seconds(builtAt));
  log::Error("the clock reads " + UtcText(now) + ", before this agent was built (" + UtcText(built) +
             "): it is wrong, and so are the log's times, file ages and the checks of certificates' dates");
}

bool IsCertificateDateFailure(std::string_view failure) {
  for (std::string_view refusal :
       {"SSL certificate problem: certificate is not yet valid", "SSL certificate problem: certificate has expired"})
    if (failure.find(refusal) != std::string_view::npos) return true;
  return false;
}

void WarnOfClockAfterCertificateFailure(std::string_view failure) {
  if (!IsCertificateDateFailure(failure)) return;
  log::Warn("this terminal's clock reads " + UtcText(std::chrono::system_clock::now()) +
            " (UTC); the certificate's dates were checked against it");
}

}  // namespace morva::utils
