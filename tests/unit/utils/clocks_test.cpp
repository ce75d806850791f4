#include "utils/clocks.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.hpp"

namespace morva::utils {
namespace {

using namespace std::chrono_literals;

const auto kSomeNoon = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14T22:13:20Z

TEST(ClockStepWatch, EachStepBeyondFiveMinutesIsSeenOnceEitherWay) {
  struct Reading {
    std::chrono::seconds wallMoved, bootMoved;  // since the reading before
    std::optional<std::chrono::nanoseconds> step;
  };
  const std::vector<Reading> readings = {
      {0s, 0s, std::nullopt},  // the first one has nothing to compare with
      {60s, 60s, std::nullopt},
      {60s + 5min, 60s, std::nullopt},  // five minutes exactly: a time server's correction
      {60s + 5min + 1s, 60s, 5min + 1s},
      {60s, 60s, std::nullopt},  // the step was seen: the clocks agree again from there
      {24h * 4745, 1s, 24h * 4745 - 1s},
      {-24h * 4745, 60s, -24h * 4745 - 60s},
      {8h, 8h, std::nullopt},  // a night in suspend: the time since boot runs through it
  };
  ClockStepWatch watch;
  ClockReading now{kSomeNoon, 1000s};
  for (const auto& r : readings) {
    now.wall += r.wallMoved;
    now.sinceBoot += r.bootMoved;
    EXPECT_EQ(watch.Observe(now), r.step) << r.wallMoved.count() << " s against " << r.bootMoved.count() << " s";
  }
}

TEST(ClockStepWatch, TheTimeSinceBootMovesOnWithTheWallClock) {
  const ClockReading first = ReadClocks();
  const ClockReading second = ReadClocks();
  EXPECT_GT(first.sinceBoot, 0ns);
  EXPECT_GE(second.sinceBoot, first.sinceBoot);
  ClockStepWatch watch;
  EXPECT_EQ(watch.Observe(first), std::nullopt);
  EXPECT_EQ(watch.Observe(second), std::nullopt);
}

TEST(ClockBeforeBuild, OnlyAClockEarlierThanTheBuildIsOneErrorNamingBothTimes) {
  const std::int64_t built = 1700000000;
  {
    test::LogCapture log;
    ErrorIfClockBeforeBuild(std::chrono::system_clock::from_time_t(946684805), built);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.at("ERROR").at(0).firstLine(),
              "the clock reads 2000-01-01T00:00:05Z, before this agent was built (2023-11-14T22:13:20Z): it is "
              "wrong, and so are the log's times, file ages and the checks of certificates' dates");
  }
  for (const auto& [now, builtAt] : {std::pair{kSomeNoon, built}, std::pair{kSomeNoon + 1s, built},
                                     std::pair{std::chrono::system_clock::from_time_t(0), std::int64_t{0}}}) {
    test::LogCapture log;
    ErrorIfClockBeforeBuild(now, builtAt);
    EXPECT_TRUE(log.entries().empty()) << UtcText(now) << " built " << builtAt;
  }
}

TEST(UtcText, ReadsBackOnlyItsOwnFormOfAValidMoment) {
  EXPECT_EQ(ParseUtcText("2023-11-14T22:13:20Z"), std::chrono::system_clock::from_time_t(1700000000));
  EXPECT_EQ(ParseUtcText(UtcText(kSomeNoon)), std::chrono::floor<std::chrono::seconds>(kSomeNoon));
  for (const char* text :
       {"", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20z", "2023-11-14T22:13:20+00:00",
        "2023-11-14T22:13:20.5Z", "2023-02-30T00:00:00Z", "2023-11-14T24:00:00Z", "+023-11-14T22:13:20Z",
        "2023-11-14T22:13: 0Z", " 2023-11-14T22:13:20Z"})
    EXPECT_EQ(ParseUtcText(text), std::nullopt) << text;
}

TEST(CertificateDates, ARefusalForTheDatesIsFollowedByTheClockInUtc) {
  const std::pair<const char*, bool> failures[] = {
      {"SSL certificate problem: certificate has expired", true},
      {"SSL certificate problem: certificate is not yet valid", true},
      {"SSL certificate problem: unable to get local issuer certificate", false},
      {"SSL: no alternative certificate subject name matches target host name '127.0.0.1'", false},
      {"Could not resolve host: certificate.has.expired", false},
      {"", false},
  };
  for (const auto& [failure, aboutDates] : failures) {
    test::LogCapture log;
    EXPECT_EQ(IsCertificateDateFailure(failure), aboutDates) << failure;
    const auto before = std::chrono::system_clock::now();
    WarnOfClockAfterCertificateFailure(failure);
    const auto warnings = log.messages("WARN");
    if (!aboutDates) {
      EXPECT_TRUE(log.entries().empty()) << failure;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << failure;
    // The clock at the moment of the entry, to the second (which may have turned meanwhile).
    const auto after = std::chrono::system_clock::now();
    EXPECT_TRUE(warnings[0] == "this terminal's clock reads " + UtcText(before) +
                                   " (UTC); the certificate's dates were checked against it" ||
                warnings[0] == "this terminal's clock reads " + UtcText(after) +
                                   " (UTC); the certificate's dates were checked against it")
        << warnings[0];
  }
}

}  // namespace
}  // namespace morva::utils
