// The agent under a wall clock that lies (libfaketime): set years back at start, stepped years ahead
// while it runs, or years ahead from the start. What it logs, waits and keeps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "support/agent_world.hpp"
#include "support/distribution_pass.hpp"
#include "support/fake_clock.hpp"
#include "support/file_do_fixture.hpp"
#include "support/log_capture.hpp"

namespace morva::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A moment as strftime writes it, in UTC or in local time.
std::string timeText(std::chrono::system_clock::time_point at, const char* format, bool utc = true) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  if (utc) {
    ::gmtime_r(&seconds, &parts);
  } else {
    ::localtime_r(&seconds, &parts);
  }
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, format, &parts));
}

std::string httpDate(std::chrono::system_clock::time_point at) { return timeText(at, "%a, %d %b %Y %H:%M:%S GMT"); }

// The agent's daily log file for a moment (AgentWorld's log_file is "agent").
std::filesystem::path logFileOf(const AgentWorld& world, std::chrono::system_clock::time_point at) {
  return world.program() / timeText(at, "agent.%Y-%m-%d.log", false);
}

class Clock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = FakeClock::Unavailable()) GTEST_SKIP() << *why;
    SettleForDistribution(world_);
  }

  void startAgentAt(const std::string& setting) {
    clock_.emplace(world_.root() / "faketime", setting);
    world_.startAgent({}, clock_->Environment());
  }

  AgentWorld world_;
  std::optional<FakeClock> clock_;
};

TEST_F(Clock, AClockBeforeTheBuildIsOneErrorNamingBothTimes) {
  if (MORVA_BUILD_TIME == 0) GTEST_SKIP() << "this build names no build time (MORVA_BUILD_TIME)";
  startAgentAt("@2000-01-01 00:00:00");
  ASSERT_TRUE(world_.waitForLog("软件信息:")) << world_.log();
  world_.stopAgent();
  const std::string built = timeText(std::chrono::system_clock::from_time_t(MORVA_BUILD_TIME), "%Y-%m-%dT%H:%M:%SZ");
  std::vector<std::string> errors;
  for (const auto& entry : LogEntriesOf(world_.log()))
    if (entry.level == "ERROR" && entry.firstLine().starts_with("the clock reads "))
      errors.push_back(entry.firstLine());
  ASSERT_EQ(errors.size(), 1u) << world_.log();
  EXPECT_TRUE(errors[0].starts_with("the clock reads 2000-01-01T00:00:")) << errors[0];
  EXPECT_NE(errors[0].find(", before this agent was built (" + built + "): it is wrong"), std::string::npos)
      << errors[0];
}

// The server's Retry-After date counts from its own Date, not from a clock 27 years behind.
TEST_F(Clock, ABusyServersRetryAfterDateCountsFromItsOwnDate) {
  const auto now = std::chrono::system_clock::now();
  world_.serve({{"distributionList",
                 {{"status", 503},
                  {"body", "busy"},
                  {"headers", {{"Date", httpDate(now)}, {"Retry-After", httpDate(now + 120s)}}}}}});
  startAgentAt("@2000-01-01 00:00:00");
  EXPECT_TRUE(world_.waitForLog("next poll in 600 s (600 s after an empty list, Retry-After 120 s)")) << world_.log();
  EXPECT_EQ(Occurrences(world_.log(), "the server is busy (503 to the list request): Retry-After 120 s is obeyed"), 1u);
}

// Thirteen years ahead while the agent runs: one Warn entry, the next entry begins a file of that
// day, and the age clean-up that follows keeps the file written before the step.
TEST_F(Clock, AStepForwardIsLoggedOnceAndTheFileBeforeItStays) {
  const auto now = std::chrono::system_clock::now();
  const auto older = logFileOf(world_, now - 48h), today = logFileOf(world_, now);
  WriteFile(older, "an older day\n");
  std::filesystem::last_write_time(older, std::filesystem::file_time_type::clock::now() - 48h);
  startAgentAt("+0");
  ASSERT_TRUE(world_.waitForLog("软件信息:")) << world_.log();
  ASSERT_TRUE(std::filesystem::exists(older));

  clock_->Set("+4745d");
  const std::string warned = "the wall clock stepped forward by 4745 d 00:00:00 against the time since boot";
  ASSERT_TRUE(world_.waitForLog(warned)) << world_.log();
  EXPECT_TRUE(world_.waitFor([&] { return !std::filesystem::exists(older); })) << "the age clean-up did not run";
  // The gateway loop and the address watcher pass again after the step (the poll waits 600 s after
  // its empty list): neither reports it a second time.
  for (const char* path : {"/api/patch/software/getInfluxdb", "/api/sys/dict/getDictItem/clientServerAddress"}) {
    const auto asked = world_.requestsTo(path).size();
    ASSERT_TRUE(world_.waitForRequest(path, asked + 2)) << path << "\n" << world_.log();
  }
  world_.stopAgent();

  EXPECT_EQ(Occurrences(world_.log(), "the wall clock stepped"), 1u) << world_.log();
  const auto stepped = logFileOf(world_, now + 24h * 4745);
  EXPECT_NE(ReadFile(stepped).find(warned), std::string::npos);
  EXPECT_NE(ReadFile(today).find("软件信息:"), std::string::npos) << "the file before the step went";
}

// Thirteen years ahead from the start: every partial download looks years old. The first answered
// poll removes those that its list does not name; the list's own stay for it to resume.
TEST_F(Clock, AtAStartYearsAheadTheListsPartialDownloadsStay) {
  const auto downloads = world_.root() / "downloads";
  for (const char* name : {"pkg.tar.gz.part", "pkg.tar.gz.part.json", "other.deb.part"})
    WriteFile(downloads / name, "x");
  // The list offers the version already installed: nothing is downloaded that could take the part.
  const Json record = OfferPackage(world_, "pkg", "1.0.0", "true");
  WriteFile(world_.program() / "conf/programs.json", Json{{"pkg", record}}.dump());
  world_.serve({{"distributionList", {{"pkg", record}}}});
  startAgentAt("+4745d");
  ASSERT_TRUE(world_.waitForRequest(kDistributionListPath, 2)) << world_.log();
  world_.stopAgent();
  EXPECT_EQ(NamesIn(downloads), (std::set<std::string>{"pkg.tar.gz.part", "pkg.tar.gz.part.json"})) << world_.log();
  EXPECT_EQ(Occurrences(world_.log(), "removed a partial download untouched for 7 days: "), 1u);
}

}  // namespace
}  // namespace morva::test
