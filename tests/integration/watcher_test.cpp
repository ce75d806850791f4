// The server address watcher of the agent binary against the reference server: the answers that
// change nothing, then a move of the server, which rewrites init.json and asks for one restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "support/agent_world.hpp"
#include "support/log_capture.hpp"

namespace morva::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::vector<std::string> kVerdicts = {"获取平台服务地址失败!", "平台服务地址结果转换失败!",
                                            "平台服务地址结果为空!", "平台服务地址获取value值失败!",
                                            "平台服务地址未改变!",   "平台服务地址更新失败!"};

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The world's telegraf.json has no collector commands: this test is about the watcher alone.
    world_.setInit("SleepTime", 2e8);  // a check every two seconds
    world_.setInit("UniqueCodeType", "SN");
    init_ = world_.init();
    world_.addStub("dmidecode", "printf '%s\\n' '\tSerial Number: SN-1'");
    // The platform value the agent writes stays the packaged one, whatever processor this is.
    world_.addStub("uname", "echo x86_64");
  }

  void serveItem(const std::optional<Json>& item) const {
    Json scenario = Json::object();
    if (item) scenario["dictItems"]["clientServerAddress"] = *item;
    world_.serve(scenario);
  }

  // The first line of every entry's message: a verdict, or the end of a check.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> out;
    for (const auto& entry : test::LogEntriesOf(world_.log())) out.push_back(entry.firstLine());
    return out;
  }

  std::size_t checksDone() const {
    auto messages = logMessages();
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), "monitorServerAdd End!"));
  }

  // The verdict of every check so far, in order.
  std::vector<std::string> verdicts() const {
    std::vector<std::string> out;
    for (const auto& m : logMessages())
      if (std::find(kVerdicts.begin(), kVerdicts.end(), m) != kVerdicts.end()) out.push_back(m);
    return out;
  }

  std::vector<std::string> restarts() const {
    std::vector<std::string> out;
    for (const auto& call : world_.systemctlCalls())
      if (call.starts_with("restart")) out.push_back(call);
    return out;
  }

  AgentWorld world_;
  Json init_;
};

TEST_F(Watcher, AnswersThatChangeNothingThenAMoveOfTheServer) {
  const std::string base = world_.serverAddress();
  // Each answer is served for one check; the next is put in place once that check has ended.
  const std::vector<std::optional<Json>> answers = {
      std::nullopt,  // no such item: a 404 page
      Json::parse(R"({"result":[]})"),
      Json::parse(R"({"result":{"value":")" + base + R"("}})"),
      Json::parse(R"({"result":[{"value":5}]})"),
      Json::parse(R"({"result":[{"value":")" + base + R"("}]})"),
  };
  serveItem(answers[0]);
  world_.startAgent();
  for (std::size_t i = 1; i <= answers.size(); ++i) {
    ASSERT_TRUE(world_.waitFor([&] { return checksDone() >= i; })) << "check " << i << " did not end";
    // The last answer moves the server: the same one with one more trailing "/".
    serveItem(i < answers.size() ? answers[i] : Json::parse(R"({"result":[{"value":")" + base + R"(/"}]})"));
  }
  bool restarted = world_.waitFor([&] { return !restarts().empty(); });
  // One more check after the move: no second restart.
  std::size_t afterMove = checksDone();
  bool checkedAgain = world_.waitFor([&] { return checksDone() > afterMove + 1; });
  world_.stopAgent();
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(checkedAgain);

  auto seen = verdicts();
  seen.resize(std::min<std::size_t>(seen.size(), 5));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"获取平台服务地址失败!", "平台服务地址结果为空!", "平台服务地址结果转换失败!",
                                      "平台服务地址获取value值失败!", "平台服务地址未改变!"}));
  EXPECT_EQ(restarts(), (std::vector<std::string>{"restart morva"}));
  Json expected = init_;
  expected["ServerAddress"] = base + "/";
  EXPECT_EQ(world_.init(), expected);
}

}  // namespace
}  // namespace morva::test
