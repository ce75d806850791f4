// Reports kept until the server takes them: the real agent against a reference server that goes
// away in the middle of an install and comes back, and against a gateway that answers for it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/agent_world.hpp"
#include "support/distribution_pass.hpp"

namespace morva::test {
namespace {

using Json = nlohmann::json;

const std::string kReportPath = "/api/patch/software/declareInfo";
const std::string kClientReportPath = "/api/patch/software/terminalInfo";

// "PUT /api/patch/software/terminalInfo", "GET /api/patch/software/getSoftWareVersion": the reports
// and the polls from the request of this index on (the other duties ask the server meanwhile).
std::vector<std::string> requestLines(const AgentWorld& world, std::size_t from) {
  std::vector<std::string> lines;
  auto all = world.requests();
  for (std::size_t i = from; i < all.size(); ++i) {
    const std::string path = all[i]["path"];
    if (path == kReportPath || path == kClientReportPath || path == kDistributionListPath)
      lines.push_back(all[i]["method"].get<std::string>() + " " + path);
  }
  return lines;
}

std::string statusLine(const AgentWorld& world, const std::string& label) {
  for (const auto& line : Lines(world.run({"status"}).out))
    if (line.starts_with(label + " ")) return line;
  return {};
}

TEST(Outbox, AnInstallReportOfAnOutageSurvivesAKillAndReachesTheServerFirstWhenItIsBack) {
  AgentWorld world;
  SettleForDistribution(world);
  const auto running = world.root() / "script-running";
  const auto go = world.root() / "go";
  // The install script holds on until the server is gone: its report finds nobody.
  Json record = OfferPackage(world, "pkg", "1.0",
                             "touch " + running.string() + "\nwhile [ ! -e " + go.string() + " ]; do sleep 0.05; done");
  world.serve({{"distributionList", {{"pkg", record}}}});
  world.startAgent();
  ASSERT_TRUE(world.waitForFile(running)) << world.log();
  world.serverDown();
  WriteFile(go, "");
  const auto kept = world.program() / "run/outbox/1.json";
  ASSERT_TRUE(world.waitForLog("is kept in run/outbox/1.json")) << world.log();
  EXPECT_TRUE(statusLine(world, "outbox").starts_with("outbox        1 report, ")) << statusLine(world, "outbox");
  world.agent().kill();

  world.serverBack();
  const std::size_t before = world.requests().size();
  world.startAgent();
  ASSERT_TRUE(world.waitFor([&] { return requestLines(world, before).size() >= 3; })) << world.log();
  // The kept report first, then this start's report that waited behind it, then the poll.
  std::vector<std::string> after = requestLines(world, before);
  after.resize(3);
  EXPECT_EQ(after, (std::vector<std::string>{"PUT " + kReportPath, "PUT " + kClientReportPath,
                                             "GET " + std::string(kDistributionListPath)}));
  auto reports = world.requestsTo(kReportPath);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(
      reports[0]["body"],
      R"({"remark":"x86-deb","result":1,"sName":"pkg","sVersion":"1.0","tVersion":"3.1.0","uniqueCode":"SN-TEST-1"})");
  EXPECT_EQ(world.requestsTo(kClientReportPath).size(), 2u);  // one for each start
  EXPECT_TRUE(world.waitFor([&] { return !std::filesystem::exists(kept); }));
  EXPECT_EQ(statusLine(world, "outbox"), "outbox        empty; 0 dropped, 0 superseded");
  EXPECT_NE(world.log().find("waits in run/outbox/2.json behind 1 report kept before it"), std::string::npos);
}

TEST(Outbox, AStartupReportThatAGatewayAnsweredFollowsOnceTheServerAnswersAgain) {
  AgentWorld world;
  SettleForDistribution(world);
  // A list of a package the terminal has: a pass every SleepTime.
  Json record = OfferPackage(world, "pkg", "1.0", "true");
  WriteFile(world.program() / "conf/programs.json", Json{{"pkg", record}}.dump());
  const Json list{{"pkg", record}};
  world.serve(
      {{"distributionList", list},
       {"terminalInfo", {{"status", 502}, {"body", "<html>bad gateway</html>"}, {"contentType", "text/html"}}}});
  world.startAgent();
  ASSERT_TRUE(world.waitForLog("the start-up report is kept in")) << world.log();
  const std::string refused = world.requestsTo(kClientReportPath).at(0)["body"];

  world.serve({{"distributionList", list}});
  ASSERT_TRUE(world.waitFor([&] { return statusLine(world, "outbox").starts_with("outbox        empty"); }))
      << world.log();
  auto reports = world.requestsTo(kClientReportPath);
  EXPECT_EQ(reports.back()["body"], refused);  // byte for byte the report of the start
}

// With pollJitter the start-up report waits for the first poll, which the splay spreads: the pass
// delivers it from the outbox just before its list request, once.
TEST(Outbox, WithPollJitterTheStartupReportGoesWithTheFirstPoll) {
  AgentWorld world;
  SettleForDistribution(world);
  world.setInit("SleepTime", 2e9);
  world.writeAppConf(std::string(AgentWorld::kLogLines) + "pollJitter = 50\n");
  world.serve({{"distributionList", Json::object()}});
  world.startAgent();
  ASSERT_TRUE(world.waitFor([&] { return requestLines(world, 0).size() >= 2; })) << world.log();
  EXPECT_EQ(requestLines(world, 0),
            (std::vector<std::string>{"PUT " + kClientReportPath, "GET " + std::string(kDistributionListPath)}));
  EXPECT_NE(world.log().find("the start-up report waits in run/outbox/1.json for the next poll pass"),
            std::string::npos)
      << world.log();
  EXPECT_NE(world.log().find("the start-up report kept in run/outbox/1.json since"), std::string::npos);
}

}  // namespace
}  // namespace morva::test
