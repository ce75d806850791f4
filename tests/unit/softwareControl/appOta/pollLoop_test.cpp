#include "softwareControl/appOta/pollLoop.hpp"

#include <gtest/gtest.h>

#include "file_do/init.hpp"
#include "softwareControl/monitorProgram/netInterfaces.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "support/agent_state.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "utils/httpUtil.hpp"

namespace morva::softwareControl {
namespace {

using namespace std::chrono_literals;

class PollPass : public ::testing::Test {
 protected:
  void SetUp() override {
    // No network card: the identifier is empty.
    state_.interfaces({});
    file_do::AgentSettings s;
    s.APIContext = "/api";
    s.GetSoftWare = "/list";
    s.atStart.Frawork = "arm-rpm";
    s.Con.Version = "3.1.0";
    s.ClientUsedType = "server";
    s.SleepTime = 6e10;
    s.Con.ProgramPath = (dir_.path().string() + "/");
    test::WriteFile(dir_ / "conf/programs.json", "{}");
    server_.routes().Get("/api/list", [this](const httplib::Request& request, httplib::Response& response) {
      query_ = request.target.substr(request.target.find('?') + 1);
      response.set_content(answer_, "application/json");
    });
    server_.start();
    s.atStart.ServerAddress = server_.url("");
    state_.install(std::move(s));
  }
  void TearDown() override {
    utils::CloseIdleConnections();
    server_.stop();
  }

  test::AgentState state_;
  test::TempDir dir_;
  test::LocalServer server_;
  std::string answer_ = "{}";
  std::string query_;
};

TEST_F(PollPass, RequestCarriesPlatformVersionEmptyIdentifierAndClientType) {
  test::LogCapture log;
  monitorProgramPass();
  EXPECT_EQ(query_, "frawork=arm-rpm&version=3.1.0&uniqueId=&ClientType=server");
  EXPECT_EQ(log.messages("INFO", "软件分发服务地址: "),
            std::vector<std::string>{"软件分发服务地址: " + server_.url("/api/list?") + query_});
}

TEST_F(PollPass, PauseFollowsTheAnswer) {
  struct Case {
    std::string body;
    std::chrono::nanoseconds pause;
    std::string shown;  // the "软件信息: " entry
  };
  const Case cases[] = {
      {"{}", 600s, "map[]"},
      {"[]", 600s, "map[]"},
      {"<html>500</html>", 600s, "map[]"},
      {"error", 300s, ""},
      {R"({"a":"not a record","b":12,"c":null})", 60s, "map[a:not a record b:12 c:<nil>]"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    answer_ = c.body;
    EXPECT_EQ(monitorProgramPass(), c.pause) << c.body;
    std::string shown;
    for (const auto& e : log.at("INFO"))
      if (e.message.starts_with("软件信息: ")) shown = e.message.substr(std::string("软件信息: ").size());
    EXPECT_EQ(shown, c.shown) << c.body;
    if (c.body == "error") {
      ASSERT_EQ(log.at("ERROR").size(), 1u);
      EXPECT_EQ(log.at("ERROR")[0].firstLine(), "获取分发软件补丁异常！");
    }
  }
}

TEST_F(PollPass, RecordsThatAreNotObjectsEndInTheSafetyNetAndTheLoopGoesOn) {
  test::LogCapture log;
  answer_ = R"({"a":"text","b":{"name":"x"}})";
  EXPECT_EQ(monitorProgramPass(), 60s);
  auto errors = log.at("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors)
    EXPECT_TRUE(e.firstLine().starts_with("服务端获取软件分发版本接口异常信息: ")) << e.message;
}

TEST_F(PollPass, NoAnswerLogsTheFailureThenTheMessage) {
  test::LogCapture log;
  file_do::Live().ServerAddress.Set("http://127.0.0.1:" + std::to_string(test::DeadPort()));
  EXPECT_EQ(monitorProgramPass(), 300s);
  auto errors = log.at("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].firstLine().find("127.0.0.1"), std::string::npos) << errors[0].message;
  EXPECT_EQ(errors[1].firstLine(), "获取分发软件补丁异常！");
}

TEST_F(PollPass, SleepTimeFractionIsDroppedAndZeroGivesTheFloor) {
  test::LogCapture log;
  answer_ = R"({"a":1})";
  state_.settings([](auto& s) { s.SleepTime = 1500000000.9; });
  EXPECT_EQ(monitorProgramPass(), 1500000000ns);
  state_.settings([](auto& s) { s.SleepTime = 0; });
  EXPECT_EQ(monitorProgramPass(), utils::kShortestPause);
}

}  // namespace
}  // namespace morva::softwareControl
