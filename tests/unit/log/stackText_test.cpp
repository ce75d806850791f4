#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace morva::log {
namespace {

// Distinct call sites, each new to the frame cache. Each has a counter of its own, so that the
// optimiser cannot fold them into one function.
template <int N>
[[gnu::noinline]] std::string stackFromSite() {
  static volatile int calls = 0;
  calls = calls + 1;
  std::string text = StackText();
  asm volatile("" ::: "memory");  // keep the call a real frame of its own
  return text;
}

template <int... N>
std::vector<std::pair<std::string, std::string>> stacksFromSites(std::integer_sequence<int, N...>) {
  return {{"stackFromSite<" + std::to_string(N) + ">", stackFromSite<N>()}...};
}

// Reading the debug information of a sanitized test binary on a busy machine takes long; the wait
// still ends before the test's own time limit.
constexpr auto kReadyWithin = std::chrono::seconds(90);

TEST(StackTextTest, DistinctSitesAreNamedWhenTheNamingProcessWasStartedWhileOtherThreadsAllocate) {
  // The naming process may be started while another thread holds an allocator lock.
  {
    constexpr int kAllocators = 3;
    std::atomic<bool> done{false};
    std::atomic<int> allocating{0};
    std::vector<std::jthread> allocators;
    for (int i = 0; i < kAllocators; ++i)
      allocators.emplace_back([&done, &allocating] {
        for (int round = 0; !done; ++round) {
          std::vector<std::string> garbage(64, std::string(200, 'x'));
          std::free(std::malloc(1 << 16));
          if (round == 10) ++allocating;
        }
      });
    while (allocating < kAllocators) std::this_thread::yield();
    StartStackNaming();
    done = true;
  }
  ASSERT_TRUE(WaitStackNamingReady(kReadyWithin));
  auto stacks = stacksFromSites(std::make_integer_sequence<int, 12>{});
  for (const auto& [site, text] : stacks) {
    ASSERT_FALSE(text.empty()) << site;
    EXPECT_NE(text.find(site), std::string::npos) << text;
    auto firstLineEnd = text.find('\n');
    ASSERT_NE(firstLineEnd, std::string::npos);
    EXPECT_NE(text.find("stackText_test.cpp:", firstLineEnd), std::string::npos) << text;
  }
}

TEST(StackTextTest, ASecondStackFromTheSameSiteIsTheSame) {
  // The second one comes from the frame cache.
  ASSERT_TRUE(WaitStackNamingReady(kReadyWithin));
  std::vector<std::string> texts;
  for (int i = 0; i < 2; ++i) texts.push_back(stackFromSite<100>());
  ASSERT_FALSE(texts[0].empty());
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_NE(texts[0].find("stackFromSite<100>"), std::string::npos) << texts[0];
}

TEST(StackTextTest, FramesNameOurSourcesFromTheCheckoutsRootWhoeverBuilt) {
  // The same text from every build of a commit: no directory of the machine that built it.
  ASSERT_TRUE(WaitStackNamingReady(kReadyWithin));
  std::string text = stackFromSite<200>();
  std::vector<std::string> files;
  for (std::size_t at = text.find("\n\t"); at != std::string::npos; at = text.find("\n\t", at + 1)) {
    auto end = text.find('\n', at + 2);
    std::string file = text.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    files.push_back(file.substr(0, file.rfind(':')));
  }
  EXPECT_NE(std::find(files.begin(), files.end(), "tests/unit/log/stackText_test.cpp"), files.end()) << text;
  for (const auto& file : files) {
    if (file.starts_with("/")) {
      EXPECT_TRUE(file.starts_with("/usr/")) << file << " in\n" << text;
    }
  }
}

}  // namespace
}  // namespace morva::log
