#include "file_do/downloadProgress.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>

#include "base/utf8.hpp"
#include "file_do/status.hpp"
#include "log/log.hpp"

namespace morva::file_do {
namespace {

// `bytes` of `total` (not 0) in `scale`ths, rounded down; wide enough for any byte count. The whole
// multiples of `total` come first, so that no product passes 64 bits (32-bit processors have no
// 128-bit integers); only a remainder above 2^64 / scale, past 100 PiB, is taken approximately.
std::uint64_t partsOf(std::uint64_t bytes, std::uint64_t total, unsigned scale) {
  const std::uint64_t whole = bytes / total, rest = bytes % total;
  const std::uint64_t restParts =
      rest <= std::numeric_limits<std::uint64_t>::max() / scale
          ? rest * scale / total
          : static_cast<std::uint64_t>(static_cast<long double>(rest) * scale / static_cast<long double>(total));
  return whole * scale + std::min<std::uint64_t>(restParts, scale - 1);
}

}  // namespace

std::string RateText(std::uint64_t bytesPerSecond) {
  if (bytesPerSecond < 1024) return std::to_string(bytesPerSecond) + " B/s";
  const char* units[] = {"KiB/s", "MiB/s", "GiB/s"};
  double value = static_cast<double>(bytesPerSecond) / 1024;
  std::size_t unit = 0;
  for (; unit + 1 < std::size(units) && value >= 1024; ++unit) value /= 1024;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string DownloadShareText(std::uint64_t bytes, std::uint64_t total) {
  if (total == 0) return std::to_string(bytes) + " bytes";
  return std::to_string(bytes) + " of " + std::to_string(total) + " bytes (" +
         std::to_string(partsOf(bytes, total, 100)) + " %)";
}

ProgressLog::ProgressLog(Clock clock) : clock_(std::move(clock)), started_(clock_()), lastEntry_(started_) {}

bool ProgressLog::Due(std::uint64_t bytes, std::uint64_t total) {
  const auto now = clock_();
  if (now - started_ < kQuietStart) return false;
  const std::uint64_t tenth = total == 0 ? 0 : std::min<std::uint64_t>(10, partsOf(bytes, total, 10));
  const bool nextTenth = total != 0 && tenth > lastTenth_;
  if (!nextTenth && now - lastEntry_ < kLongestGap) return false;
  lastEntry_ = now;
  lastTenth_ = std::max(lastTenth_, tenth);
  return true;
}

std::string ProgressLog::Text(std::string_view name, std::uint64_t bytes, std::uint64_t total,
                              std::uint64_t bytesPerSecond) {
  return "download of " + base::EscapeForLog(name) + ": " + DownloadShareText(bytes, total) + ", " +
         RateText(bytesPerSecond);
}

void ReportDownloadProgress(ProgressLog& progress, const std::string& name, std::uint64_t bytes, std::uint64_t total,
                            std::uint64_t bytesPerSecond) {
  Status().DownloadProgress(name, bytes, total, bytesPerSecond);
  if (progress.Due(bytes, total)) log::Info(ProgressLog::Text(name, bytes, total, bytesPerSecond));
}

}  // namespace morva::file_do
