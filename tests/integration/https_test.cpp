// An HTTPS server whose certificate the agent cannot accept: one from a CA it does not trust, or one
// for another name. Every request is refused before it is sent, each with one Error entry naming the
// reason; nothing is downloaded or installed, and the poll takes its pause after no answer. (The
// proxy tests show the agent's whole round over HTTPS with a certificate it trusts.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>
#include <string>

#include "support/agent_world.hpp"
#include "support/log_capture.hpp"
#include "support/test_certificates.hpp"

namespace morva::test {
namespace {

struct Case {
  std::string label;
  bool issuedByTrustedAuthority;
  std::string subjectAltName;
  std::string reason;  // libcurl's words
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class RefusedCertificate : public ::testing::TestWithParam<Case> {};

TEST_P(RefusedCertificate, EveryRequestFailsOnceWithTheReasonAndNothingIsInstalled) {
  const Case& c = GetParam();
  AgentWorld world;
  TestAuthority trusted(world.root(), "trusted");
  TestAuthority stranger(world.root(), "stranger");
  world.serveOverTls((c.issuedByTrustedAuthority ? trusted : stranger).Issue("platform", c.subjectAltName));
  world.serveFile("/dl/pkg_b7.tar.gz", "package bytes");
  world.serve({{"distributionList",
                {{"pkg", {{"name", "pkg"}, {"version", "1.0.0"}, {"downloadPath", "/dl/pkg_b7.tar.gz"}}}}}});
  // Each loop asks once while the test looks: the gateway lookup pauses a minute, the watcher ten.
  world.setInit("SleepTime", 6e10);

  world.startAgentUnder(TrustingOnly(trusted.Certificate()));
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
  EXPECT_EQ(Occurrences(world.log(), "获取分发软件补丁异常！"), 1u);
  EXPECT_TRUE(world.requests().empty()) << "the server got a request through a refused connection";
  EXPECT_FALSE(std::filesystem::exists(world.root() / "downloads"));
  EXPECT_EQ(ReadFile(world.program() / "conf/programs.json"), "{}\n");
}

INSTANTIATE_TEST_SUITE_P(
    Https, RefusedCertificate,
    ::testing::Values(Case{"untrustedAuthority", false, "IP:127.0.0.1",
                           "SSL certificate problem: unable to get local issuer certificate"},
                      Case{"anotherName", true, "DNS:elsewhere.example",
                           "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"}),
    [](const ::testing::TestParamInfo<Case>& c) { return c.param.label; });

}  // namespace
}  // namespace morva::test
