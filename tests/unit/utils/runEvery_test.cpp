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
      std::stop_token(), [&] { return std::chrono::nanoseconds(++passes); },
      [&](std::stop_token, std::chrono::nanoseconds pause) {
        pauses.push_back(pause);
        return pauses.size() < 3;
      });
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{1ns, 2ns, 3ns}));
}

TEST(RunEvery, AStopRequestedBeforehandRunsNoPass) {
  std::stop_source source;
  source.request_stop();
  int passes = 0;
  RunEvery(source.get_token(), [&] { return ++passes, 0ns; });
  EXPECT_EQ(passes, 0);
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
