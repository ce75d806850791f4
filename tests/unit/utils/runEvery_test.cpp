#include "utils/runEvery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morva::utils {
namespace {

using namespace std::chrono_literals;

TEST(RunEvery, PassesUntilTheSleeperReportsAStop) {
  std::vector<std::chrono::nanoseconds> pauses;
  int passes = 0;
  RunEvery(
      std::stop_token(), [&] { return std::chrono::seconds(++passes); },
      [&](std::stop_token, std::chrono::nanoseconds pause) {
        pauses.push_back(pause);
        return pauses.size() < 3;
      });
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{1s, 2s, 3s}));
}

TEST(RunEvery, NoPauseIsShorterThanTheFloor) {
  // What a SleepTime of 0, a fraction or one below 0 gives: each becomes the floor; longer
  // pauses pass unchanged.
  const std::vector<std::chrono::nanoseconds> asked{
      0ns, -1ns, std::chrono::nanoseconds::min(), 1ns, 99'999'999ns, 100ms, 100'000'001ns};
  std::vector<std::chrono::nanoseconds> pauses;
  std::size_t passes = 0;
  RunEvery(
      std::stop_token(), [&] { return asked[passes++]; },
      [&](std::stop_token, std::chrono::nanoseconds pause) {
        pauses.push_back(pause);
        return pauses.size() < asked.size();
      });
  EXPECT_EQ(kShortestPause, 100ms);
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{100ms, 100ms, 100ms, 100ms, 100ms, 100ms, 100'000'001ns}));
}

TEST(RunEvery, AStopRequestedBeforehandRunsNoPass) {
  std::stop_source source;
  source.request_stop();
  int passes = 0;
  RunEvery(source.get_token(), [&] { return ++passes, 0ns; });
  EXPECT_EQ(passes, 0);
}

TEST(RunEvery, AnInitialDelayComesBeforeTheFirstPassAndAStopEndsIt) {
  // The delay has no floor; a stop reported during it runs no pass.
  for (const bool stopDuringDelay : {false, true}) {
    std::vector<std::chrono::nanoseconds> pauses;
    std::vector<int> passesAtPause;
    int passes = 0;
    RunEvery(
        std::stop_token(), [&] { return ++passes, 2s; },
        [&](std::stop_token, std::chrono::nanoseconds pause) {
          pauses.push_back(pause);
          passesAtPause.push_back(passes);
          return !stopDuringDelay && pauses.size() < 2;
        },
        1ns);
    using Pauses = std::vector<std::chrono::nanoseconds>;
    EXPECT_EQ(pauses, (stopDuringDelay ? Pauses{1ns} : Pauses{1ns, 2s}));
    EXPECT_EQ(passesAtPause, (stopDuringDelay ? std::vector<int>{0} : std::vector<int>{0, 1}));
  }
  // With the real sleeper, a stop ends even the longest delay (or the join below never returns).
  std::atomic<bool> passed = false;
  std::jthread delayed([&](std::stop_token stop) {
    RunEvery(
        stop, [&] { return passed = true, 0ns; }, SleepUnlessStopped, std::chrono::nanoseconds::max());
  });
  delayed.request_stop();
  delayed.join();
  EXPECT_FALSE(passed);
}

TEST(SleepUnlessStopped, AStopCutsEvenTheLongestPauseShort) {
  // The loop thread pauses "for ever"; the stop request must end the pause and the loop, or the
  // join below never returns.
  std::atomic<int> passes = 0;  // read here while the loop thread counts
  std::jthread loop(
      [&](std::stop_token stop) { RunEvery(stop, [&] { return ++passes, std::chrono::nanoseconds::max(); }); });
  while (passes == 0) std::this_thread::yield();
  loop.request_stop();
  loop.join();
  EXPECT_EQ(passes, 1);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(SleepUnlessStopped(stopped.get_token(), 1h));
  EXPECT_TRUE(SleepUnlessStopped(std::stop_token(), 0ns));
  EXPECT_TRUE(SleepUnlessStopped(std::stop_token(), 1ms));
}

}  // namespace
}  // namespace morva::utils
