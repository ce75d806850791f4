#pragma once
// A download's progress as people see it: the texts of `morva status` and of the log, and when a
// long download earns a log entry. The download itself (downFile.hpp) feeds it chunk by chunk.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace morva::file_do {

// A rate for people: "512 B/s", "1.5 KiB/s", "2.0 MiB/s", "1.2 GiB/s".
std::string RateText(std::uint64_t bytesPerSecond);

// How far a download is: "52428800 of 104857600 bytes (50 %)", or "52428800 bytes" when the total
// is unknown (0).
std::string DownloadShareText(std::uint64_t bytes, std::uint64_t total);

// When a download's progress earns an Info entry: every tenth of the total, or every 30 s where
// the tenths come slower (or the total is unknown), whichever comes first; never in the first 5 s,
// so a short download writes none. One per download, fed by every chunk.
class ProgressLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kQuietStart{5};
  static constexpr std::chrono::seconds kLongestGap{30};

  explicit ProgressLog(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Whether an entry is due at `bytes` of `total` (0: unknown). A true answer counts as the entry
  // written: the next one is due a tenth or 30 s later.
  bool Due(std::uint64_t bytes, std::uint64_t total);

  // "download of NAME: 52428800 of 104857600 bytes (50 %), 2.0 MiB/s" (without " of TOTAL" and the
  // share when the total is unknown); the name escaped for the log.
  static std::string Text(std::string_view name, std::uint64_t bytes, std::uint64_t total,
                          std::uint64_t bytesPerSecond);

 private:
  Clock clock_;
  std::chrono::steady_clock::time_point started_, lastEntry_;
  std::uint64_t lastTenth_ = 0;  // the tenth of the total that the last entry reached
};

// What a download does with each chunk: the process board's progress, and the Info entry when
// `progress` says one is due. `progress` belongs to this download.
void ReportDownloadProgress(ProgressLog& progress, const std::string& name, std::uint64_t bytes, std::uint64_t total,
                            std::uint64_t bytesPerSecond);

}  // namespace morva::file_do
