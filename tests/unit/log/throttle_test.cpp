#include "log/throttle.hpp"

#include <gtest/gtest.h>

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
  now += 1ms;  // a new window
  EXPECT_EQ(admit(), (std::pair<bool, std::size_t>{true, 6}));
  EXPECT_EQ(admit(), (std::pair<bool, std::size_t>{true, 0}));
}

}  // namespace
}  // namespace morva::log
