/*
 * Checks the throttle's counting, first for a single throttle and then for one count per call site
 * shared by eight threads. The clock is a local variable that the tests move by hand, so windows
 * end exactly when a test says so.
 */
#include "log/throttle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morva::log {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, AFewEntriesAWindowThenTheCountOfThoseLeftOut) {
  auto now = std::chrono::steady_clock::time_point() + 1h;
  Throttle throttle(2, 1s, [&] { return now; });
  auto admit = [&] {
    auto v = throttle.Admit();
    return std::pair{v.write, v.leftOut};
  };
  EXPECT_EQ(admit(), (std::pair<bool, std::size_t>{true, 0}));
  EXPECT_EQ(admit(), (std::pair<bool, std::size_t>{true, 0}));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(admit().first);
  now += 999ms;
  EXPECT_FALSE(admit().first);
  // 999 ms and 1 ms make the full second. The first entry let through reports the 5 + 1 left out
  // before it, and the next one starts again from zero.
  now += 1ms;  // a new window
  EXPECT_EQ(admit(), (std::pair<bool, std::size_t>{true, 6}));
  EXPECT_EQ(admit(), (std::pair<bool, std::size_t>{true, 0}));
}

// Each call site has its own count, and every thread adds to the same one.
TEST(SiteThrottles, OneCountPerCallSiteForAllThreads) {
  auto now = std::chrono::steady_clock::time_point() + 1h;
  SiteThrottles sites(3, 1s, [&] { return now; });
  const auto here = std::source_location::current();
  // On a line of its own, so it differs from `here` and gets its own count.
  const auto there = std::source_location::current();
  std::atomic<int> passedHere = 0, passedThere = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          if (sites.Admit(here).write) ++passedHere;
          if (sites.Admit(there).write) ++passedThere;
        }
      });
  }
  EXPECT_EQ(passedHere, 3);
  EXPECT_EQ(passedThere, 3);
  now += 1s;
  auto next = sites.Admit(here);
  EXPECT_TRUE(next.write);
  // 8 threads with 100 tries each make 800, of which 3 passed.
  EXPECT_EQ(next.leftOut, 797u);
}

}  // namespace
}  // namespace morva::log
