// The server address watcher of the agent binary against the reference server: the answers that
// change nothing, then a move of the server, which rewrites init.json and asks for one restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "support/devserver_process.hpp"
#include "support/agent_sandbox.hpp"
#include "support/test_support.hpp"

namespace morva::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::vector<std::string> kVerdicts = {"获取平台服务地址失败!", "平台服务地址结果转换失败!",
                                            "平台服务地址结果为空!",  "平台服务地址获取value值失败!",
                                            "平台服务地址未改变!",    "平台服务地址更新失败!"};

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<AgentSandbox>();
    program_ = sandbox_->program();
    scenario_ = sandbox_->root() / "scenario";
    std::filesystem::create_directories(scenario_);
    WriteFile(program_ / "conf/app.conf",
              "appname = morva\nversion = 3.1.0\nlog_console = false\nlog_file = agent\nlog_level = debug\n");
    WriteFile(program_ / "conf/programs.json", "{}\n");
    // No collector commands: this test is about the watcher alone.
    WriteFile(program_ / "conf/telegraf.json",
              R"({"ClientUsedType":"desktop","PathInfluxDB":"127.0.0.1:8089","ReportInterval":"60s","hostname":""})");
    server_ = std::make_unique<DevServerProcess>(DevServerOptions{
        MORVA_DEVSERVER, scenario_, {}});
    init_ = {{"APIContext", "/api"},
             {"Browser", ""},
             {"DownloadPath", (sandbox_->root() / "downloads").string()},
             {"Frawork", "x86-deb"},
             {"GetInfluxDbAddress", "/patch/software/getInfluxdb"},
             {"GetSoftWare", "/patch/software/getSoftWareVersion"},
             {"InterName", ""},
             {"ServerAddress", server_->BaseUrl()},
             {"SleepTime", 2e8},  // a check every two seconds
             {"UniqueCodeType", "SN"},
             {"WebContext", "/web"}};
    WriteFile(program_ / "conf/init.json", init_.dump(1, '\t'));
    sandbox_->addStub("dmidecode", "printf '%s\\n' '\tSerial Number: SN-1'");
  }

  void serveItem(const std::optional<Json>& item) const {
    Json scenario = Json::object();
    if (item) scenario["dictItems"]["clientServerAddress"] = *item;
    // Written whole at once: the server reads it afresh for every request.
    auto temporary = scenario_ / "scenario.json.tmp";
    WriteFile(temporary, scenario.dump());
    std::filesystem::rename(temporary, scenario_ / "scenario.json");
  }

  std::vector<std::string> logMessages() const {
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(program_)) {
      if (!f.path().filename().string().starts_with("agent.") || f.is_symlink()) continue;
      for (const auto& line : Lines(ReadFile(f.path()))) {
        auto tab = line.rfind('\t');
        if (tab != std::string::npos) out.push_back(line.substr(tab + 1));
      }
    }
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
    for (const auto& call : sandbox_->systemctlCalls())
      if (call.starts_with("restart")) out.push_back(call);
    return out;
  }

  std::unique_ptr<AgentSandbox> sandbox_;
  std::filesystem::path program_, scenario_;
  std::unique_ptr<DevServerProcess> server_;
  Json init_;
};

TEST_F(Watcher, AnswersThatChangeNothingThenAMoveOfTheServer) {
  const std::string base = server_->BaseUrl();
  // Each answer is served for one check; the next is put in place once that check has ended.
  const std::vector<std::optional<Json>> answers = {
      std::nullopt,  // no such item: a 404 page
      Json::parse(R"({"result":[]})"),
      Json::parse(R"({"result":{"value":")" + base + R"("}})"),
      Json::parse(R"({"result":[{"value":5}]})"),
      Json::parse(R"({"result":[{"value":")" + base + R"("}]})"),
  };
  serveItem(answers[0]);
  auto agent = sandbox_->start();
  for (std::size_t i = 1; i <= answers.size(); ++i) {
    ASSERT_TRUE(WaitUntil([&] { return checksDone() >= i; }, 60s)) << "check " << i << " did not end";
    // The last answer moves the server: the same one with one more trailing "/".
    serveItem(i < answers.size() ? answers[i] : Json::parse(R"({"result":[{"value":")" + base + R"(/"}]})"));
  }
  bool restarted = WaitUntil([&] { return !restarts().empty(); }, 60s);
  // One more check after the move: no second restart.
  std::size_t afterMove = checksDone();
  bool checkedAgain = WaitUntil([&] { return checksDone() > afterMove + 1; }, 60s);
  agent->stop();
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(checkedAgain);

  auto seen = verdicts();
  seen.resize(std::min<std::size_t>(seen.size(), 5));
  EXPECT_EQ(seen, (std::vector<std::string>{"获取平台服务地址失败!", "平台服务地址结果为空!", "平台服务地址结果转换失败!",
                                            "平台服务地址获取value值失败!", "平台服务地址未改变!"}));
  EXPECT_EQ(restarts(), (std::vector<std::string>{"restart morva"}));
  Json expected = init_;
  expected["ServerAddress"] = base + "/";
  EXPECT_EQ(Json::parse(ReadFile(program_ / "conf/init.json")), expected);
}

}  // namespace
}  // namespace morva::test
