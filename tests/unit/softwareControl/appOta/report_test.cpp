#include "softwareControl/appOta/report.hpp"

#include <gtest/gtest.h>

#include "file_do/init.hpp"
#include "support/agent_state.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "support/put_capture.hpp"
#include "support/test_support.hpp"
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

TEST_F(InstallReport, AReportAGatewayAnsweredGoesLaterByteForByteToTheServerInUseThen) {
  test::TempDir dir;
  ASSERT_TRUE(file_do::Outbox().Open(dir.str() + "/"));
  report_.answer(502, "<html>bad gateway</html>", "text/html");
  const utils::JsonMap report{{"sName", "pkg"}, {"result", 1}, {"remark", "a&b"}, {"sVersion", "1.0"}};
  reportUpSuccessApp(report);
  ASSERT_EQ(file_do::Outbox().Depth(), 1u);

  // The server moved meanwhile: the kept report goes where the agent reports now.
  test::LocalServer moved;
  test::PutCapture movedReport{moved.routes(), "/api/patch/software/declareInfo", R"({"code":200,"message":"ok"})"};
  moved.start();
  file_do::Live().ServerAddress.Set(moved.url(""));
  test::LogCapture log;
  KeptReportDelivery().PollAnswered();
  KeptReportDelivery().DeliverKept({.install = SendInstallReport, .startup = {}}, {});
  EXPECT_EQ(file_do::Outbox().Depth(), 0u);
  ASSERT_EQ(movedReport.received().size(), 1u);
  EXPECT_EQ(movedReport.last().body, report_.last().body);
  EXPECT_EQ(movedReport.last().body, R"({"remark":"a\u0026b","result":1,"sName":"pkg","sVersion":"1.0"})");
  EXPECT_EQ(log.messages("INFO")[0], "上报软件更新成功状态!");
  utils::CloseIdleConnections();
  moved.stop();
}

}  // namespace
}  // namespace morva::softwareControl
