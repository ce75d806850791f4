// The download's progress texts and when a long download earns a log entry.
#include "file_do/downloadProgress.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace morva::file_do {
namespace {

TEST(ProgressTexts, RatesAndShares) {
  struct Case {
    std::uint64_t bytesPerSecond;
    const char* text;
  };
  for (const Case& c :
       {Case{0, "0 B/s"}, Case{1023, "1023 B/s"}, Case{1536, "1.5 KiB/s"}, Case{2 * 1024 * 1024, "2.0 MiB/s"},
        Case{1288490189, "1.2 GiB/s"}, Case{5ull << 40, "5120.0 GiB/s"}})
    EXPECT_EQ(RateText(c.bytesPerSecond), c.text);
  EXPECT_EQ(ProgressLog::Text("pkg.deb", 52428800, 104857600, 2 * 1024 * 1024),
            "download of pkg.deb: 52428800 of 104857600 bytes (50 %), 2.0 MiB/s");
  EXPECT_EQ(ProgressLog::Text("pkg.deb", 7, 0, 7), "download of pkg.deb: 7 bytes, 7 B/s");
  EXPECT_EQ(ProgressLog::Text("a\nb", 1, 3, 0), "download of a\\x0ab: 1 of 3 bytes (33 %), 0 B/s");
  EXPECT_EQ(DownloadShareText(~0ull, ~0ull), "18446744073709551615 of 18446744073709551615 bytes (100 %)");
  // Past 4 GiB, and shares whose product with 100 passes 64 bits (no 128-bit integers on 32-bit ARM).
  EXPECT_EQ(DownloadShareText(4831838208, 5368709120), "4831838208 of 5368709120 bytes (90 %)");
  EXPECT_EQ(DownloadShareText(~0ull - 1, ~0ull), "18446744073709551614 of 18446744073709551615 bytes (99 %)");
  EXPECT_EQ(DownloadShareText(1ull << 62, 3ull << 62), "4611686018427387904 of 13835058055282163712 bytes (33 %)");
}

TEST(ProgressLog, EntriesEveryTenthOrThirtySecondsAfterAQuietStart) {
  struct Step {
    int atSeconds;
    std::uint64_t bytes, total;
    bool due;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a short download writes none", {{0, 500, 1000, false}, {4, 1000, 1000, false}}},
      {"the first tenth after the quiet start, then each new tenth",
       {{5, 50, 1000, false},
        {6, 120, 1000, true},
        {7, 150, 1000, false},
        {8, 200, 1000, true},
        {9, 550, 1000, true},
        {10, 560, 1000, false},
        {11, 1000, 1000, true},
        {12, 1000, 1000, false}}},
      {"a download past 10 % at the end of the quiet start is due at once", {{5, 700, 1000, true}}},
      {"slow tenths: every 30 s",
       {{10, 10, 1000, false},
        {30, 20, 1000, true},
        {59, 30, 1000, false},
        {60, 40, 1000, true},
        {65, 100, 1000, true}}},
      {"unknown total: every 30 s", {{29, 10, 0, false}, {30, 20, 0, true}, {45, 30, 0, false}, {60, 40, 0, true}}},
      {"more bytes than the total", {{6, 5000, 1000, true}, {7, 6000, 1000, false}}},
  };
  for (const Case& c : cases) {
    std::chrono::steady_clock::time_point now{};
    ProgressLog progress([&] { return now; });
    for (const Step& step : c.steps) {
      now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(step.atSeconds);
      EXPECT_EQ(progress.Due(step.bytes, step.total), step.due) << c.name << " at " << step.atSeconds << " s";
    }
  }
}

}  // namespace
}  // namespace morva::file_do
