// Which of the agent's requests take the environment's proxy, shown with a real proxy (Debian's
// tinyproxy) on loopback between the agent binary and the reference server, over HTTP and HTTPS.
// The poll, the downloads and the plain JSON calls take it; the JSON calls to an https address go
// direct unless app.conf says "secureViaProxy = true"; no_proxy naming the server sends everything
// direct. The proxy opens its onward connections from 127.0.0.2, so the server's record tells, request
// by request, which came through it; the proxy's own log shows the same from its side.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/agent_world.hpp"
#include "support/test_certificates.hpp"
#include "support/tiny_proxy.hpp"
#include "utils/cryptoUtil.hpp"

namespace morva::test {
namespace {

using Json = nlohmann::json;

// Every request the agent makes of the server in its first minute, by path.
const std::string kList = "/api/patch/software/getSoftWareVersion";
const std::string kPackage = "/dl/pkg_b7.tar.gz";
const std::string kScript = "/dl/install-pkg_b7.sh";
const std::string kInstallReport = "/api/patch/software/declareInfo";
const std::string kClientReport = "/api/patch/software/terminalInfo";
const std::string kAddressItem = "/api/sys/dict/getDictItem/clientServerAddress";
const std::string kGatewayLookup = "/api/patch/software/getInfluxdb";
const std::vector<std::string> kAllRequests = {kList,         kPackage,     kScript,       kInstallReport,
                                               kClientReport, kAddressItem, kGatewayLookup};
const std::vector<std::string> kPollAndDownloads = {kList, kPackage, kScript};

struct Case {
  std::string label;
  bool https;
  bool secureViaProxy;
  bool noProxyNamesServer;
  std::vector<std::string> proxied;  // the paths that come through the proxy; the others come direct
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class ThroughProxy : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    if (c.https) {
      authority_.emplace(world_.root(), "platform");
      world_.serveOverTls(authority_->Issue("loopback", "IP:127.0.0.1"));
    }
    proxy_.emplace(world_.root(), std::vector<int>{world_.server().Port()});
    // Each loop asks once while the test looks: the poll, then the downloads and the report of the
    // one package; the gateway lookup pauses a minute, the address watcher ten.
    world_.setInit("SleepTime", 6e10);
    world_.writeAppConf(std::string(AgentWorld::kLogLines) + (c.secureViaProxy ? "secureViaProxy = true\n" : ""));
    offerPackage();
  }

  void offerPackage() const {
    auto package = world_.serveFile(kPackage, "package bytes");
    auto script = world_.serveFile(kScript, "#!/bin/sh\necho installed > installed-pkg\n");
    world_.serve({{"distributionList",
                   {{"pkg",
                     {{"name", "pkg"},
                      {"version", "1.0.0"},
                      {"downloadPath", kPackage},
                      {"filehash", utils::GetFileMd5(package.string()).value()},
                      {"installShellPath", kScript},
                      {"scripthash", utils::GetFileMd5(script.string()).value()}}}}}});
  }

  void runAgentUntilEveryRequestArrived() {
    const Case& c = GetParam();
    std::map<std::string, std::string> env = {{"http_proxy", proxy_->Url()}, {"https_proxy", proxy_->Url()}};
    if (c.noProxyNamesServer) env["no_proxy"] = "127.0.0.1";
    if (c.https)
      world_.startAgentUnder(TrustingOnly(authority_->Certificate()), env);
    else
      world_.startAgent({}, env);
    bool arrived = world_.waitFor([&] {
      for (const auto& path : kAllRequests)
        if (world_.requestsTo(path).empty()) return false;
      return true;
    });
    world_.stopAgent();
    ASSERT_TRUE(arrived) << "agent log:\n" << world_.log() << "\nproxy:\n" << proxyLog();
  }

  std::string proxyLog() const {
    std::string text;
    for (const auto& line : proxy_->RequestLines()) text += line + "\n";
    return text;
  }

  AgentWorld world_;
  std::optional<TestAuthority> authority_;
  std::optional<TinyProxy> proxy_;
};

TEST_P(ThroughProxy, EachRequestTakesTheProxyOrGoesDirectAsItsKindDecides) {
  const Case& c = GetParam();
  runAgentUntilEveryRequestArrived();

  const std::set<std::string> proxied(c.proxied.begin(), c.proxied.end());
  for (const auto& path : kAllRequests) {
    const std::string expected = proxied.contains(path) ? TinyProxy::kOnwardAddress : "127.0.0.1";
    for (const auto& request : world_.requestsTo(path)) EXPECT_EQ(request["remote"], expected) << path;
  }
  // Over HTTPS as well: the package was installed and reported.
  EXPECT_TRUE(world_.waitForFile(world_.program() / "installed-pkg", "installed"));
  EXPECT_EQ(Json::parse(world_.requestsTo(kInstallReport).at(0)["body"].get<std::string>())["result"], 1);

  // The proxy's side: a plain request names its whole address; HTTPS only opens tunnels to the server.
  const std::string server = "127.0.0.1:" + std::to_string(world_.server().Port());
  const auto lines = proxy_->RequestLines();
  if (c.proxied.empty()) {
    EXPECT_TRUE(lines.empty()) << proxyLog();
  } else if (c.https) {
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line, "CONNECT " + server + " HTTP/1.1");
  } else {
    for (const auto& path : c.proxied) {
      const std::string method = path == kInstallReport || path == kClientReport ? "PUT" : "GET";
      const std::string start = method + " http://" + server + path;
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); }))
          << start << " is missing from:\n"
          << proxyLog();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, ThroughProxy,
                         ::testing::Values(Case{"http", false, false, false, kAllRequests},
                                           Case{"https", true, false, false, kPollAndDownloads},
                                           Case{"httpsSecureViaProxy", true, true, false, kAllRequests},
                                           Case{"httpsNoProxyForTheServer", true, true, true, {}}),
                         [](const ::testing::TestParamInfo<Case>& c) { return c.param.label; });

}  // namespace
}  // namespace morva::test
