#include "softwareControl/appOta/report.hpp"

#include <gtest/gtest.h>

#include "file_do/init.hpp"
#include "support/agent_state.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "support/put_capture.hpp"
#include "utils/httpUtil.hpp"

namespace morva::softwareControl {
namespace {

class InstallReport : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    file_do::AgentSettings s;
    s.APIContext = "/api";
    s.atStart.ServerAddress = server_.url("");
    state_.install(std::move(s));
  }
  void TearDown() override {
    utils::CloseIdleConnections();
    server_.stop();
  }

  test::AgentState state_;

  test::LocalServer server_;
  test::PutCapture report_{server_.routes(), "/api/patch/software/declareInfo"};
};

TEST_F(InstallReport, SendsTheReportAndLogsTheVerdict) {
  struct Case {
    std::string answer;
    int status;
    std::vector<std::string> info, errors;
  };
  const Case cases[] = {
      {R"({"code":200,"message":"ok"})", 200, {"上报软件更新成功状态!", "ok"}, {}},
      {R"({"code":200.0,"message":"fine"})", 500, {"上报软件更新成功状态!", "fine"}, {}},
      {R"({"code":201,"message":"created"})", 200, {}, {"上报软件更新失败：", "created"}},
      {"<html>bad gateway</html>", 502, {}, {"上报软件更新失败：", "install report answer: not valid JSON"}},
      {"[1]", 200, {}, {"上报软件更新失败：", "install report answer: a JSON array is no object"}},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    report_.answer(c.status, c.answer);
    reportUpSuccessApp({{"sName", "pkg"}, {"result", 1}, {"remark", "a&b"}});
    EXPECT_EQ(report_.last().body, R"({"remark":"a\u0026b","result":1,"sName":"pkg"})");
    EXPECT_EQ(report_.last().contentType, "application/json;charset=utf-8");
    EXPECT_EQ(log.messages("INFO"), c.info) << c.answer;
    EXPECT_EQ(log.messages("ERROR"), c.errors) << c.answer;
  }
}

TEST_F(InstallReport, AnAnswerWithoutCodeOrMessageIsAFaultForTheCaller) {
  test::LogCapture log;
  for (const char* answer :
       {R"({"message":"x"})", R"({"code":"200","message":"x"})", R"({"code":200})", R"({"code":500,"message":7})"}) {
    report_.answer(200, answer);
    EXPECT_THROW(reportUpSuccessApp({}), std::runtime_error) << answer;
  }
}

}  // namespace
}  // namespace morva::softwareControl
