#include "softwareControl/monitorProgram/telegrafSync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "file_do/init.hpp"
#include "file_do/status.hpp"
#include "softwareControl/monitorProgram/telegraf.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "support/agent_state.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "utils/httpUtil.hpp"

namespace morva::softwareControl {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::WriteFile;

TEST(ServerAddIP, HostPartOfTheServerAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://192.0.2.1:8080", "192.0.2.1"},
      {"http://192.0.2.1/api", "192.0.2.1/api"},
      {"192.0.2.1:8080", ""},
      {"https://h.example:443//x", "h.example"},
      {"a//b//c", "b"},
      {"//", ""},
      {"", ""},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(serverAddIPOf(address), expected) << address;
}

class GatewayPass : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Get("/api/gw", [this](const httplib::Request& request, httplib::Response& response) {
      ++lookups_;
      // Keeps the raw query, so that the order and spelling of its parameters can be compared.
      query_ = request.target.substr(request.target.find('?') + 1);
      response.status = status_;
      response.set_content(answer_, "application/json");
    });
    // The routes are in place before the start, and prepareCollector needs the running server's
    // address.
    server_.start();
    prepareCollector();
  }

  // The configuration, the collector's files and the flag as start-up leaves them.
  void prepareCollector() {
    file_do::AgentSettings s;
    s.Con.ProgramPath = (root_ / "morva").string() + "/";
    s.InstallPath = root_.str();
    s.APIContext = "/api";
    s.GetInfluxDbAddress = "/gw";
    s.ClientUsedType = "desktop";
    s.SleepTime = 6e10;
    s.atStart.PathInfluxDB = "127.0.0.1:8089";
    s.atStart.ServerAddress = server_.url("");
    state_.install(std::move(s));
    identifier_ = GetUniqIdentify();
    // The stop command keeps the settings file as the switch left it for the stop.
    settingsText_ = utils::Json{
        {"ClientUsedType", "desktop"},
        {"PathInfluxDB", "127.0.0.1:8089"},
        {"ReportInterval", "10s"},
        {"hostname", ""},
        {"endCommand", "cp " + settingsFile().string() + " " + (root_ / "seen-at-stop").string()},
        {"startCommand",
         "true"}}.dump();
    WriteFile(settingsFile(), settingsText_);
    WriteFile(root_ / "telegraf/telegrafinit.conf", "url=${serverUrl} host=${hostname}");
    std::filesystem::remove(root_ / "seen-at-stop");
    state_.telegrafInited(true);
    starts_ = 0;
    startTasks_.clear();
    state_.resetCollectorStarts();
    // A start's command "returns" when the test runs its task.
    state_.startTaskLauncher([this](std::function<void()> task) {
      ++starts_;
      startTasks_.push_back(std::move(task));
    });
  }

  void returnStarts() {
    for (auto& task : startTasks_) task();
    startTasks_.clear();
  }

  void TearDown() override {
    utils::CloseIdleConnections();
    server_.stop();
  }

  std::chrono::nanoseconds pass() {
    // Records the name asked for. An empty answer means not running; any process id in text form
    // means running.
    return telegrafProgramPass([this](const std::string& name) {
      probed_.push_back(name);
      return probeAnswer_;
    });
  }

  std::filesystem::path settingsFile() const { return root_ / "morva/conf/telegraf.json"; }

  test::AgentState state_;
  test::TempDir root_;
  test::LocalServer server_;
  std::string identifier_, settingsText_;
  std::string answer_ = "{}", query_, probeAnswer_;
  int status_ = 200, lookups_ = 0, starts_ = 0;
  std::vector<std::function<void()>> startTasks_;
  std::vector<std::string> probed_;
};

TEST_F(GatewayPass, SameGatewayChangesNothingAndTheProbeFindsTheCollector) {
  // The extra member must be ignored.
  answer_ = R"({"influxdb":"127.0.0.1:8089","other":1})";
  probeAnswer_ = "4242";
  test::LogCapture log;
  EXPECT_EQ(pass(), 60s);
  // requestDomain is the host of the server address without its port, the value that serverAddIPOf
  // yields.
  EXPECT_EQ(query_, "hostName=" + identifier_ + "&requestDomain=127.0.0.1&ClientUsedType=desktop");
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{
                                      "TelegrafProgram Starting......",
                                      "数据网关当前地址: 127.0.0.1:8089",
                                      "获取数据网关服务URL：" + server_.url("/api/gw?") + query_,
                                      "同步的数据网关信息: 127.0.0.1:8089",
                                      "数据网关地址相同!",
                                      "\n---------->> telegraf目前正在运行",
                                      "TelegrafProgram End!",
                                  }));
  EXPECT_EQ(probed_, (std::vector<std::string>{"telegraf"}));
  EXPECT_EQ(starts_, 0);
  // With the same gateway the settings file stays untouched, byte for byte, and the missing copy
  // below shows that no stop command ran.
  EXPECT_EQ(ReadFile(settingsFile()), settingsText_);
  EXPECT_FALSE(std::filesystem::exists(root_ / "seen-at-stop"));
}

TEST_F(GatewayPass, NoUsableGatewayWarnsAndTheProbeStillStartsAMissingCollector) {
  struct Case {
    std::string answer;
    int status;
    std::string shown;
  };
  const Case cases[] = {
      {"{}", 200, "<nil>"},
      {R"({"influxdb":null})", 200, "<nil>"},
      {R"({"influxdb":8089})", 200, "8089"},
      {R"({"influxdb":["127.0.0.1:9"]})", 200, "[127.0.0.1:9]"},
      {R"({"influxdb":{"a":"b"}})", 200, "map[a:b]"},
      {R"(["influxdb"])", 200, "<nil>"},
      {"<html>404 Not Found</html>", 404, "<nil>"},
      // Only a host and port may reach the collector's configuration file; the log shows the line end
      // escaped.
      {R"({"influxdb":"10.0.0.1:8089\"]\n[[inputs.exec]]"})", 200, R"(10.0.0.1:8089"]\x0a[[inputs.exec]])"},
      {R"({"influxdb":"10.0.0.1 8089"})", 200, "10.0.0.1 8089"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    answer_ = c.answer;
    status_ = c.status;
    starts_ = 0;
    state_.resetCollectorStarts();
    test::LogCapture log;
    EXPECT_EQ(pass(), 60s);
    auto info = log.messages("INFO");
    ASSERT_EQ(info.size(), 8u);
    EXPECT_EQ(info[3], "同步的数据网关信息: " + c.shown);
    EXPECT_EQ(info[4], "\n---------->> telegraf目前没有启动, 现在启动telegraf");
    EXPECT_EQ(info[5], "commodJson: \n " + utils::ValueText(*utils::ParseJsonObject(settingsText_)));
    EXPECT_EQ(info[6], "正在启动  Telegraf!");
    ASSERT_EQ(log.at("WARN").size(), 1u);
    EXPECT_EQ(log.at("WARN")[0].message, "获取数据网关地址失败!");
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(file_do::Live().PathInfluxDB.Get(), "127.0.0.1:8089");
    EXPECT_EQ(ReadFile(settingsFile()), settingsText_);
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "seen-at-stop"));
}

TEST_F(GatewayPass, AnUnreachableServerWarnsAfterTheRequestFailure) {
  file_do::Live().ServerAddress.Set("http://127.0.0.1:" + std::to_string(test::DeadPort()));
  probeAnswer_ = "1";
  test::LogCapture log;
  EXPECT_EQ(pass(), 60s);
  // The failed request logs one error of its own, and the pass adds only the warning.
  ASSERT_EQ(log.at("ERROR").size(), 1u);
  ASSERT_EQ(log.at("WARN").size(), 1u);
  EXPECT_EQ(log.at("WARN")[0].message, "获取数据网关地址失败!");
  // The probe is still asked once, so a lost server does not stop the watch over the collector.
  EXPECT_EQ(probed_.size(), 1u);
}

TEST_F(GatewayPass, ANewGatewayIsStoredWrittenAndTheCollectorReinitialised) {
  for (std::string newPath : {"192.0.2.20:8094", ""}) {
    SCOPED_TRACE(newPath);
    prepareCollector();
    answer_ = utils::Json{{"influxdb", newPath}}.dump();
    // The probe reports a running collector, so the one start counted below can come only from the
    // re-initialisation.
    probeAnswer_ = "77";
    test::LogCapture log;
    EXPECT_EQ(pass(), 60s);
    auto info = log.messages("INFO");
    ASSERT_GE(info.size(), 5u);
    EXPECT_EQ(info[4], "即将更改数据网关地址，ldPath: 127.0.0.1:8089，newPath: " + newPath);
    EXPECT_EQ(file_do::Live().PathInfluxDB.Get(), newPath);
    EXPECT_TRUE(IsinitedTelegraf());

    utils::Json expected = utils::Json::parse(settingsText_);
    // Only two members may differ from the old file: the gateway, and the hostname, which was
    // empty and now holds the identifier.
    expected["PathInfluxDB"] = newPath;
    expected["hostname"] = identifier_;
    EXPECT_EQ(utils::Json::parse(ReadFile(settingsFile())), expected);
    // The stop already saw the new settings file: it was written before the collector went down.
    EXPECT_EQ(utils::Json::parse(ReadFile(root_ / "seen-at-stop")), expected);
    EXPECT_EQ(ReadFile(root_ / "telegraf/telegraf.conf"), "url=udp://" + newPath + " host=" + identifier_);
    EXPECT_EQ(starts_, 1) << "the start of the re-initialisation; the probe found the collector";
    EXPECT_EQ(info.back(), "TelegrafProgram End!");

    // The next cycle finds the gateway in use: no second switch.
    std::filesystem::remove(root_ / "seen-at-stop");
    test::LogCapture again;
    pass();
    EXPECT_EQ(again.messages("INFO").at(4), "数据网关地址相同!");
    EXPECT_FALSE(std::filesystem::exists(root_ / "seen-at-stop"));
    // The counter was not reset, so 1 means that the second pass started nothing.
    EXPECT_EQ(starts_, 1);
  }
}

const char* const kHeldBack =
    "Telegraf start held back: the previous start command is still running; no other start until it returns";

std::size_t count(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

std::string collectorState() { return file_do::Status().Snapshot()["collector"]["state"]; }

TEST_F(GatewayPass, OneStartAtATimeAndOneWarnForEachStartTheNextPassDoesNotFind) {
  answer_ = R"({"influxdb":"127.0.0.1:8089"})";
  test::LogCapture log;
  pass();
  EXPECT_EQ(starts_, 1);
  EXPECT_TRUE(log.at("WARN").empty()) << "the start is checked by the next pass";

  // Its command never returns and the probe never sees a collector: no more starts, one Warn, and
  // one entry for the hold-back.
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(log.messages("WARN"),
            (std::vector<std::string>{"Telegraf not found after its start (the start command is still running)"}));
  EXPECT_EQ(count(log.messages("INFO"), kHeldBack), 1u);
  EXPECT_EQ(count(log.messages("INFO"), "\n---------->> telegraf目前没有启动, 现在启动telegraf"), 4u);
  EXPECT_EQ(collectorState(), "previous start still running, gateway 127.0.0.1:8089");

  // Once it has returned, the next pass starts again; that start was already judged.
  returnStarts();
  pass();
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(log.at("WARN").size(), 1u);
  EXPECT_EQ(collectorState(), "start launched, gateway 127.0.0.1:8089");

  // A start that returns at once without a collector: a Warn at the next pass, which starts again.
  returnStarts();
  pass();
  EXPECT_EQ(starts_, 3);
  ASSERT_EQ(log.at("WARN").size(), 2u);
  EXPECT_EQ(log.at("WARN")[1].message, "Telegraf not found after its start (the start command has returned)");

  // A start whose collector the next pass finds earns no Warn, even while its command runs.
  probeAnswer_ = "4242";
  pass();
  pass();
  EXPECT_EQ(starts_, 3);
  EXPECT_EQ(log.at("WARN").size(), 2u);
  EXPECT_EQ(count(log.messages("INFO"), kHeldBack), 1u);

  // A collector that goes while that command still runs: held back, one entry for this start.
  probeAnswer_ = "";
  pass();
  pass();
  EXPECT_EQ(starts_, 3);
  EXPECT_EQ(log.at("WARN").size(), 2u);
  EXPECT_EQ(count(log.messages("INFO"), kHeldBack), 2u);
}

TEST_F(GatewayPass, ASwitchStartsOnceThePreviousStartCommandHasEndedWithItsCollector) {
  pass();  // the probe finds none: a start whose command runs until the stop ends its collector
  std::jthread previous([task = startTasks_.at(0), this] {
    test::WaitUntil([&] { return std::filesystem::exists(root_ / "seen-at-stop"); }, 20s);
    task();
  });
  startTasks_.clear();
  answer_ = R"({"influxdb":"192.0.2.20:8094"})";
  probeAnswer_ = "77";
  test::LogCapture log;
  pass();
  EXPECT_EQ(starts_, 2) << "the switch's own start, in the same pass";
  EXPECT_TRUE(log.at("WARN").empty()) << "the stopped start is not judged";
  EXPECT_EQ(count(log.messages("INFO"), kHeldBack), 0u);
}

TEST_F(GatewayPass, ASwitchWhoseStopLeavesThePreviousStartRunningStartsNoOther) {
  state_.startReturnWait(10ms);
  pass();  // a start whose command never returns
  answer_ = R"({"influxdb":"192.0.2.20:8094"})";
  test::LogCapture log;
  pass();
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(
      log.messages("WARN"),
      (std::vector<std::string>{"the previous Telegraf start command is still running 0.01 s after the stop: "
                                "no new start until it returns, and a collector it runs keeps its configuration"}));
  EXPECT_EQ(count(log.messages("INFO"), kHeldBack), 1u);
  EXPECT_EQ(ReadFile(root_ / "telegraf/telegraf.conf"), "url=udp://192.0.2.20:8094 host=" + identifier_);

  // It returns: the next pass starts the collector on the new gateway.
  returnStarts();
  pass();
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(collectorState(), "start launched, gateway 192.0.2.20:8094");
}

TEST_F(GatewayPass, BeforeTheCollectorIsInitialisedTheCycleOnlyWaits) {
  state_.telegrafInited(false);
  // The fraction is cut and not rounded: 1500.9 gives 1500ns.
  state_.settings([](auto& s) { s.SleepTime = 1500.9; });
  test::LogCapture log;
  EXPECT_EQ(pass(), 1500ns);
  EXPECT_EQ(log.messages("INFO"),
            (std::vector<std::string>{"TelegrafProgram Starting......", "Wait a moment to Start TelegrafProgram!"}));
  // Until the flag is set, neither the server nor the process list is asked.
  EXPECT_EQ(lookups_, 0);
  EXPECT_TRUE(probed_.empty());
}

TEST_F(GatewayPass, TheLoopRunsItsFirstCycleAtOnceAndPausesSleepTime) {
  state_.telegrafInited(false);  // the cycle then stays away from the process listing
  state_.settings([](auto& s) { s.SleepTime = 3e10; });
  test::LogCapture log;
  std::size_t entriesAtFirstPause = 0;
  // The callback runs before the pause is recorded, so an empty list marks the first pause. It
  // refers to recorder inside its own initialiser, which works because it is called only later.
  test::RecordingSleeper recorder(2, [&] {
    if (recorder.pauses.empty()) entriesAtFirstPause = log.entries().size();
  });
  // A default stop token never asks for a stop, so the loop ends through the recorder, after two
  // pauses.
  TelegrafProgram(std::stop_token(), recorder.sleeper());
  EXPECT_EQ(recorder.pauses, (std::vector<std::chrono::nanoseconds>{30s, 30s}));
  // Both lines of the first cycle are logged before the first pause, so the loop works first and
  // sleeps afterwards. Two cycles of two lines give the 4 below.
  EXPECT_EQ(entriesAtFirstPause, 2u);
  EXPECT_EQ(log.entries().size(), 4u);
}

TEST_F(GatewayPass, PollJitterSpreadsSleepTime) {
  state_.telegrafInited(false);
  state_.settings([](auto& s) {
    s.SleepTime = 3e10;
    s.Con.PollJitter = "50";
  });
  test::LogCapture log;
  test::RecordingSleeper recorder(3);
  TelegrafProgram(std::stop_token(), recorder.sleeper(), test::DrawsInTurn({0.5, 0.0, 0.75}));
  EXPECT_EQ(recorder.pauses, (std::vector<std::chrono::nanoseconds>{15s, 15s, 37500ms}));
  auto own = log.messages("INFO", "first gateway lookup");
  for (auto& next : log.messages("INFO", "next gateway lookup")) own.push_back(next);
  EXPECT_EQ(own, (std::vector<std::string>{
                     "first gateway lookup in 15 s (a random wait of up to SleepTime 30 s, pollJitter 50 %)",
                     "next gateway lookup in 15 s (SleepTime 30 s, pollJitter 50 %)",
                     "next gateway lookup in 37.5 s (SleepTime 30 s, pollJitter 50 %)"}));
}

}  // namespace
}  // namespace morva::softwareControl
