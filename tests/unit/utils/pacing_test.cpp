#include "utils/pacing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "support/agent_state.hpp"
#include "support/log_capture.hpp"

namespace morva::utils {
namespace {

using namespace std::chrono_literals;

// The largest draw a source may give.
const double kJustBelowOne = std::nextafter(1.0, 0.0);

// Where long double is a double (32-bit ARM), its 53 bits round a count of nanoseconds: a pause may
// come out 1 ns from its exact floor there. Elsewhere (80 or 128 bits) it is exact.
const std::chrono::nanoseconds kSlack = std::numeric_limits<long double>::digits >= 64 ? 0ns : 1ns;

::testing::AssertionResult samePause(std::chrono::nanoseconds got, std::chrono::nanoseconds want) {
  if (got - want <= kSlack && want - got <= kSlack) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got.count() << " ns where " << want.count() << " ns was expected";
}

RandomSource always(double value) {
  return [value] { return value; };
}

TEST(Jitter, SpreadAndSplayAreExactForAGivenDraw) {
  struct Case {
    std::chrono::nanoseconds base;
    int percent;
    double draw;
    std::chrono::nanoseconds spread, splay;
  };
  const Case cases[] = {
      {20s, 10, 0.0, 18s, 0s},
      {20s, 10, 0.5, 20s, 10s},
      {20s, 10, kJustBelowOne, 22s - 1ns, 20s - 1ns},
      {300s, 50, 0.0, 150s, 0s},
      {300s, 50, kJustBelowOne, 450s - 1ns, 300s - 1ns},
      {600s, 1, 0.25, 597s, 150s},
      {0s, 10, 0.75, 0s, 0s},
      // The longest pause stays the longest, without overflow.
      {std::chrono::nanoseconds::max(), 50, kJustBelowOne, std::chrono::nanoseconds::max(),
       std::chrono::nanoseconds::max() - std::chrono::nanoseconds(1024)},
  };
  for (const auto& c : cases) {
    const Jitter jitter{c.percent, always(c.draw)};
    EXPECT_TRUE(samePause(jitter.Spread(c.base), c.spread)) << c.base.count() << " " << c.percent << " " << c.draw;
    EXPECT_TRUE(samePause(jitter.Splay(c.base), c.splay)) << c.base.count() << " " << c.percent << " " << c.draw;
  }
}

TEST(Jitter, WithoutAPercentageNothingIsDrawn) {
  int draws = 0;
  const Jitter jitter{0, [&] { return ++draws, 0.0; }};
  EXPECT_FALSE(jitter.spreads());
  EXPECT_EQ(jitter.Spread(20s), 20s);
  EXPECT_EQ(jitter.Splay(20s), 0s);
  EXPECT_EQ(PauseAfter(jitter, 20s), 20s);
  EXPECT_EQ(draws, 0);
  EXPECT_FALSE((Jitter{10, {}}.spreads()));
}

TEST(PauseAfter, TheFloorFirstThenTheRetryAfterUpToSixHours) {
  struct Case {
    std::chrono::nanoseconds base;
    int percent;
    std::optional<std::chrono::seconds> retryAfter;
    std::chrono::nanoseconds pause;
  };
  const Case cases[] = {
      {20s, 0, std::nullopt, 20s},
      {0s, 0, std::nullopt, kShortestPause},
      {-5s, 10, std::nullopt, kShortestPause},
      {100ms, 10, std::nullopt, kShortestPause},  // drawn 90 ms
      {20s, 10, std::nullopt, 18s},
      {20s, 0, 120s, 120s},
      {20s, 10, 10s, 18s},  // the drawn pause is longer already
      {600s, 0, 120s, 600s},
      {0s, 0, 0s, kShortestPause},
      {20s, 0, 7h, 6h},
      {20s, 0, std::chrono::seconds(999999999), kLongestRetryAfter},
  };
  for (const auto& c : cases) {
    const Jitter jitter{c.percent, always(0.0)};
    EXPECT_EQ(PauseAfter(jitter, c.base, c.retryAfter), c.pause)
        << c.base.count() << " " << c.percent << " " << (c.retryAfter ? c.retryAfter->count() : -1);
  }
}

TEST(SeededRandomSource, DrawsFromZeroToOneAndEachSourceDrawsItsOwn) {
  RandomSource first = SeededRandomSource();
  RandomSource second = SeededRandomSource();
  std::set<double> seen;
  for (int i = 0; i < 1000; ++i) {
    const double draw = first();
    ASSERT_GE(draw, 0.0);
    ASSERT_LT(draw, 1.0);
    seen.insert(draw);
  }
  EXPECT_GT(seen.size(), 990u);
  // Two terminals (or two loops) started in the same second must not draw in step.
  EXPECT_NE(first(), second());
}

TEST(SecondsText, MillisecondsWithoutTrailingZeros) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {18400ms, "18.4 s"}, {120s, "120 s"}, {100ms, "0.1 s"}, {1500us, "0.002 s"},
      {1ns, "0 s"},        {-3s, "0 s"},    {6h, "21600 s"},  {std::chrono::nanoseconds::max(), "9223372036.855 s"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(SecondsText(duration), text) << duration.count();
}

TEST(LoggedPause, AnInfoEntryOnlyForADrawOrARetryAfter) {
  const BasePause base{20s, "SleepTime 20 s"};
  struct Case {
    int percent;
    std::optional<std::chrono::seconds> retryAfter;
    std::chrono::nanoseconds pause;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {0, std::nullopt, 20s, {}},
      {10, std::nullopt, 19s, {"next poll in 19 s (SleepTime 20 s, pollJitter 10 %)"}},
      {0, 120s, 120s, {"next poll in 120 s (SleepTime 20 s, Retry-After 120 s)"}},
      {10, 8h, 6h, {"next poll in 21600 s (SleepTime 20 s, pollJitter 10 %, Retry-After 21600 s)"}},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    EXPECT_EQ(LoggedPauseAfter({c.percent, always(0.25)}, base, c.retryAfter, "poll"), c.pause);
    EXPECT_EQ(log.messages("INFO"), c.entries) << c.percent;
  }
  test::LogCapture log;
  EXPECT_EQ(LoggedSplay({0, always(0.25)}, base, "poll"), 0s);
  EXPECT_EQ(LoggedSplay({10, always(0.25)}, base, "poll"), 5s);
  EXPECT_EQ(log.messages("INFO"),
            std::vector<std::string>{"first poll in 5 s (a random wait of up to SleepTime 20 s, pollJitter 10 %)"});
}

TEST(RunSpread, TheSplayComesFirstThenSpreadPauses) {
  const Jitter jitter{50, test::DrawsInTurn({0.25, 0.0, kJustBelowOne})};
  int passes = 0;
  std::vector<int> passesAtPause;
  test::RecordingSleeper recorder(3, [&] { passesAtPause.push_back(passes); });
  RunSpread(
      std::stop_token(), [&] { return ++passes, 20s; }, recorder.sleeper(), jitter, {20s, "SleepTime 20 s"}, "poll");
  const std::vector<std::chrono::nanoseconds> expected{5s, 10s, 30s - 1ns};
  ASSERT_EQ(recorder.pauses.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(samePause(recorder.pauses[i], expected[i])) << i;
  EXPECT_EQ(passesAtPause, (std::vector<int>{0, 1, 2}));

  // Without a spread: no wait before the first pass, and exact pauses.
  passes = 0;
  passesAtPause.clear();
  test::RecordingSleeper exact(2, [&] { passesAtPause.push_back(passes); });
  RunSpread(
      std::stop_token(), [&] { return ++passes, 20s; }, exact.sleeper(), {}, {20s, "SleepTime 20 s"}, "poll");
  EXPECT_EQ(exact.pauses, (std::vector<std::chrono::nanoseconds>{20s, 20s}));
  EXPECT_EQ(passesAtPause, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace morva::utils
