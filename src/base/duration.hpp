#pragma once
// Durations that come from settings as plain numbers.
#include <chrono>

namespace morva::base {

// A count of nanoseconds given as a floating-point number, its fraction dropped: nothing or less
// (and NaN) is no pause, a count beyond the range is the longest pause there is.
inline std::chrono::nanoseconds NanosecondsFrom(double count) {
  if (!(count > 0)) return std::chrono::nanoseconds(0);
  if (count >= 9.2e18) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<long long>(count));
}

}  // namespace morva::base
