// An HTTPS server whose certificate the agent cannot accept: one from a CA it does not trust, one
// for another name, or one that the agent's clock (under libfaketime) finds not yet or no longer
// valid. Every request is refused before it is sent, each with one Error entry naming the reason
// (and, for the dates, one Warn entry giving the clock); nothing is downloaded or installed, and the
// poll takes its pause after no answer. (The proxy tests show the agent's whole round over HTTPS
// with a certificate it trusts.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "support/agent_world.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/test_certificates.hpp"

namespace morva::test {
namespace {

struct Case {
  std::string label;
  bool issuedByTrustedAuthority;
  std::string subjectAltName;
  std::string reason;   // libcurl's words
  std::string clock{};  // the agent's wall clock, as FakeClock takes it; empty: the real one
  int daysAhead = 0;    // of the real clock
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

using Environment = std::map<std::string, std::string>;

// The UTC date this many days from now, "2024-05-01".
std::string UtcDayIn(int days) {
  const std::time_t when = std::time(nullptr) + days * 86400;
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &utc));
}

class RefusedCertificate : public ::testing::TestWithParam<Case> {};

TEST_P(RefusedCertificate, EveryRequestFailsOnceWithTheReasonAndNothingIsInstalled) {
  const Case& c = GetParam();
  if (auto why = FakeClock::Unavailable(); why && !c.clock.empty()) GTEST_SKIP() << *why;
  AgentWorld world;
  TestAuthority trusted(world.root(), "trusted");
  TestAuthority stranger(world.root(), "stranger");
  world.serveOverTls((c.issuedByTrustedAuthority ? trusted : stranger).Issue("platform", c.subjectAltName));
  world.serveFile("/dl/pkg_b7.tar.gz", "package bytes");
  world.serve({{"distributionList",
                {{"pkg", {{"name", "pkg"}, {"version", "1.0.0"}, {"downloadPath", "/dl/pkg_b7.tar.gz"}}}}}});
  // Each loop asks once while the test looks: the gateway lookup pauses a minute, the watcher ten.
  world.setInit("SleepTime", 6e10);

  std::optional<FakeClock> clock;
  if (!c.clock.empty()) clock.emplace(world.root() / "faketime", c.clock);
  world.startAgentUnder(TrustingOnly(trusted.Certificate()), clock ? clock->Environment() : Environment{});
  // What the poll, the client report, the address watcher and the gateway lookup each log once their
  // request has failed.
  for (const char* after :
       {"获取分发软件补丁异常！", "上报当前客户端信息失败：", "获取平台服务地址失败!", "获取数据网关地址失败!"})
    EXPECT_TRUE(world.waitForLog(after)) << after << " missing; agent log:\n" << world.log();
  world.stopAgent();

  const auto entries = LogEntriesOf(world.log());
  const auto naming = std::count_if(entries.begin(), entries.end(),
                                    [&](const LogEntry& e) { return e.level == "ERROR" && e.firstLine() == c.reason; });
  // One for each of the four requests, and the client report repeats its failure after its own words.
  EXPECT_EQ(naming, 5) << world.log();
  // A refusal for the certificate's dates is followed by this terminal's clock, once a request.
  const auto clockEntries = std::count_if(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.level == "WARN" && e.firstLine().starts_with("this terminal's clock reads ");
  });
  EXPECT_EQ(clockEntries, c.clock.empty() ? 0 : 4) << world.log();
  if (!c.clock.empty()) {
    const std::string day = UtcDayIn(c.daysAhead);
    EXPECT_NE(world.log().find("this terminal's clock reads " + day + "T"), std::string::npos) << day;
  }
  EXPECT_EQ(Occurrences(world.log(), "获取分发软件补丁异常！"), 1u);
  EXPECT_TRUE(world.requests().empty()) << "the server got a request through a refused connection";
  EXPECT_FALSE(std::filesystem::exists(world.root() / "downloads"));
  EXPECT_EQ(ReadFile(world.program() / "conf/programs.json"), "{}\n");
}

INSTANTIATE_TEST_SUITE_P(
    Https, RefusedCertificate,
    ::testing::Values(
        Case{"untrustedAuthority", false, "IP:127.0.0.1",
             "SSL certificate problem: unable to get local issuer certificate"},
        Case{"anotherName", true, "DNS:elsewhere.example",
             "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
        // The certificates are valid for two days from now.
        Case{"notYetValid", true, "IP:127.0.0.1", "SSL certificate problem: certificate is not yet valid", "-1d", -1},
        Case{"expired", true, "IP:127.0.0.1", "SSL certificate problem: certificate has expired", "+3d", 3}),
    [](const ::testing::TestParamInfo<Case>& c) { return c.param.label; });

}  // namespace
}  // namespace morva::test
