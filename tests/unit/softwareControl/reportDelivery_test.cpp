#include "softwareControl/reportDelivery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "support/agent_state.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace morva::softwareControl {
namespace {

using namespace std::chrono_literals;
using file_do::ReportKind;

utils::JsonMap install(const std::string& name) { return {{"sName", name}, {"sVersion", "1.0"}, {"result", 1}}; }
utils::JsonMap startup(const std::string& remark) { return {{"remark", remark}}; }

// A server as the senders see it: whether it answers, and what it received, in order.
struct FakeServer {
  bool answers = true;
  std::vector<std::string> received;  // "install a", "startup boot-1"
  std::function<void()> onSend;

  ReportSender sender(const std::string& kind, const std::string& member) {
    return [this, kind, member](const utils::JsonMap& report) {
      if (onSend) onSend();
      received.push_back(kind + " " + report.at(member).get<std::string>());
      return answers ? Delivery::Answered : Delivery::NotAnswered;
    };
  }
  ReportSenders senders() { return {.install = sender("install", "sName"), .startup = sender("startup", "remark")}; }
};

class ReportDeliveryTest : public ::testing::Test {
 protected:
  ReportDeliveryTest() {
    ResetKeptReportDeliveryForTest([this] { return now_; });
    EXPECT_TRUE(file_do::Outbox().Open(dir_.str() + "/"));
  }

  void sendOrKeep(ReportKind kind, const utils::JsonMap& report) {
    const std::string name = kind == ReportKind::Install ? "install" : "startup";
    KeptReportDelivery().SendOrKeep(kind, report,
                                    server_.sender(name, kind == ReportKind::Install ? "sName" : "remark"));
  }
  void deliver(const utils::Jitter& jitter = {}) { KeptReportDelivery().DeliverKept(server_.senders(), jitter); }
  std::size_t kept() const { return file_do::Outbox().Depth(); }

  test::TempDir dir_;
  test::AgentState state_;  // a fresh outbox and delivery, put back afterwards
  test::LogCapture log_;
  FakeServer server_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(ReportDeliveryTest, AReportIsSentAtOnceAndKeptOnlyWhenTheServerDoesNotTakeIt) {
  sendOrKeep(ReportKind::Install, install("a"));
  EXPECT_EQ(kept(), 0u);
  server_.answers = false;
  sendOrKeep(ReportKind::Install, install("b"));
  EXPECT_EQ(kept(), 1u);
  EXPECT_EQ(server_.received, (std::vector<std::string>{"install a", "install b"}));
  EXPECT_EQ(log_.messages("WARN").back(),
            "the install report of b 1.0 (result 1) is kept in " + file_do::Outbox().FileOf(1) +
                ": the server did not take it; it is sent again before a later poll (1 report kept)");

  // While one is kept, a new one waits behind it: it is not sent past it.
  server_.answers = true;
  sendOrKeep(ReportKind::Install, install("c"));
  EXPECT_EQ(server_.received.size(), 2u);
  EXPECT_EQ(kept(), 2u);
  EXPECT_EQ(log_.messages("INFO").back(), "the install report of c 1.0 (result 1) waits in " +
                                              file_do::Outbox().FileOf(2) + " behind 1 report kept before it");
}

TEST_F(ReportDeliveryTest, AStoreNeverOpenedSendsAsBeforeAndKeepsNothing) {
  file_do::ResetOutboxForTest();
  server_.answers = false;
  sendOrKeep(ReportKind::Install, install("a"));
  EXPECT_EQ(server_.received.size(), 1u);
  EXPECT_EQ(kept(), 0u);
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(ReportDeliveryTest, KeptReportsGoOldestFirstAndAPassStopsAtTheFirstThatIsNotTaken) {
  server_.answers = false;
  for (const char* name : {"a", "b", "c"}) sendOrKeep(ReportKind::Install, install(name));
  server_.received.clear();
  KeptReportDelivery().PollAnswered();
  // The server takes one and is gone again.
  server_.onSend = [this] { server_.answers = server_.received.empty(); };
  deliver();
  EXPECT_EQ(server_.received, (std::vector<std::string>{"install a", "install b"}));
  EXPECT_EQ(kept(), 2u);
  EXPECT_EQ(file_do::Outbox().Oldest()->body.at("sName").get<std::string>(), "b");
  EXPECT_EQ(log_.messages("WARN").back(),
            "the install report of b 1.0 (result 1) kept in " + file_do::Outbox().FileOf(2) +
                " is not delivered either; 2 reports kept, tried again after 30 s, or sooner once the server "
                "answers a poll");

  server_.onSend = {};
  server_.answers = true;
  KeptReportDelivery().PollAnswered();
  deliver();
  EXPECT_EQ(server_.received, (std::vector<std::string>{"install a", "install b", "install b", "install c"}));
  EXPECT_EQ(kept(), 0u);
}

TEST_F(ReportDeliveryTest, ThePauseBetweenFailedDeliveriesDoublesToHalfAnHourUntilThePollIsAnswered) {
  server_.answers = false;
  sendOrKeep(ReportKind::Install, install("a"));  // the first attempt: the next one 30 s later
  std::vector<std::chrono::seconds> waited;
  auto last = now_;
  for (int attempt = 0; attempt < 9; ++attempt) {
    // A pass every second: which of them tries again.
    for (const std::size_t before = server_.received.size(); deliver(), server_.received.size() == before;) now_ += 1s;
    waited.push_back(std::chrono::duration_cast<std::chrono::seconds>(now_ - last));
    last = now_;
  }
  EXPECT_EQ(waited, (std::vector<std::chrono::seconds>{30s, 60s, 120s, 240s, 480s, 960s, 1800s, 1800s, 1800s}));

  // A poll that the server answered: the kept reports go with the next pass.
  KeptReportDelivery().PollAnswered();
  server_.answers = true;
  deliver();
  EXPECT_EQ(kept(), 0u);
}

TEST_F(ReportDeliveryTest, ThePauseIsSpreadByPollJitter) {
  server_.answers = false;
  sendOrKeep(ReportKind::Install, install("a"));
  KeptReportDelivery().PollAnswered();
  deliver({.percent = 10, .random = test::DrawsInTurn({0.0})});  // 30 s less 10 %
  const std::size_t attempts = server_.received.size();
  now_ += 26s;
  deliver();
  EXPECT_EQ(server_.received.size(), attempts);
  now_ += 1s;
  deliver();
  EXPECT_EQ(server_.received.size(), attempts + 1);
}

TEST_F(ReportDeliveryTest, APassSpendsNoMoreThanItsBudgetOnThem) {
  server_.answers = false;
  for (const char* name : {"a", "b", "c", "d"}) sendOrKeep(ReportKind::Install, install(name));
  server_.received.clear();
  server_.answers = true;
  server_.onSend = [this] { now_ += 2s; };  // a slow server
  KeptReportDelivery().PollAnswered();
  deliver();
  EXPECT_EQ(server_.received, (std::vector<std::string>{"install a", "install b", "install c"}));
  EXPECT_EQ(log_.messages("INFO").back(), "kept reports: 3 reports delivered in this pass, 1 report left for the next");
  deliver();
  EXPECT_EQ(kept(), 0u);
}

TEST_F(ReportDeliveryTest, AnAnswerTheKindCannotUseIsFinalAndLoggedAsTheRecordSafetyNetLogsIt) {
  server_.answers = false;
  sendOrKeep(ReportKind::Install, install("a"));
  KeptReportDelivery().PollAnswered();
  ReportSenders faulty = server_.senders();
  faulty.install = [](const utils::JsonMap&) -> Delivery {
    throw std::runtime_error("install report answer: \"code\" is missing or not a number");
  };
  KeptReportDelivery().DeliverKept(faulty, {});
  EXPECT_EQ(kept(), 0u);
  EXPECT_EQ(log_.at("ERROR").back().firstLine(), "服务端获取软件分发版本接口异常信息: ");
  EXPECT_NE(log_.at("ERROR").back().message.find("install report answer: \"code\" is missing or not a number"),
            std::string::npos);
}

TEST_F(ReportDeliveryTest, ANewerStartupReportSupersedesTheKeptOneAndWaitsOnlyBehindOtherReports) {
  struct Case {
    const char* label;
    bool installKept;  // an install report waits in the outbox besides the first start-up report
    bool answers;      // whether the server takes the new start-up report
    std::vector<std::string> sent;
    std::vector<std::string> keptAfter;  // oldest first
  };
  const Case cases[] = {
      {"delivered past it", false, true, {"startup boot-2"}, {}},
      {"kept in its place", false, false, {"startup boot-2"}, {"boot-2"}},
      {"queued behind an install report", true, true, {}, {"a", "boot-2"}},
  };
  for (const Case& c : cases) {
    file_do::ResetOutboxForTest();
    test::TempDir dir;
    ASSERT_TRUE(file_do::Outbox().Open(dir.str() + "/"));
    server_.answers = false;
    sendOrKeep(ReportKind::Startup, startup("boot-1"));
    if (c.installKept) sendOrKeep(ReportKind::Install, install("a"));
    server_.received.clear();
    server_.answers = c.answers;
    sendOrKeep(ReportKind::Startup, startup("boot-2"));
    EXPECT_EQ(server_.received, c.sent) << c.label;
    std::vector<std::string> left;
    while (auto report = file_do::Outbox().Oldest()) {
      left.push_back(report->body.at(report->body.count("sName") ? "sName" : "remark").get<std::string>());
      file_do::Outbox().Remove(report->sequence);
    }
    EXPECT_EQ(left, c.keptAfter) << c.label;
    EXPECT_EQ(file_do::Outbox().Counts().superseded, 1u) << c.label;
  }
}

// A start-up report that goes with the first poll: kept at once, never sent before the pass
// delivers it, and sent once. A store that cannot keep it sends it as before.
TEST_F(ReportDeliveryTest, AQueuedReportWaitsForThePassAndSupersedesTheStartupReportsKeptBeforeIt) {
  server_.answers = false;
  sendOrKeep(ReportKind::Startup, startup("boot-1"));
  server_.received.clear();
  server_.answers = true;
  KeptReportDelivery().PollAnswered();
  KeptReportDelivery().Queue(ReportKind::Startup, startup("boot-2"), server_.sender("startup", "remark"));
  EXPECT_TRUE(server_.received.empty());
  EXPECT_EQ(kept(), 1u);
  EXPECT_EQ(file_do::Outbox().Counts().superseded, 1u);
  EXPECT_EQ(log_.messages("INFO", "the start-up report waits"),
            (std::vector<std::string>{"the start-up report waits in " + file_do::Outbox().FileOf(2) +
                                      " for the next poll pass"}));
  deliver();
  deliver();
  EXPECT_EQ(server_.received, (std::vector<std::string>{"startup boot-2"}));
  EXPECT_EQ(kept(), 0u);

  file_do::ResetOutboxForTest();
  KeptReportDelivery().Queue(ReportKind::Startup, startup("boot-3"), server_.sender("startup", "remark"));
  EXPECT_EQ(server_.received.back(), "startup boot-3");
}

// A report that cannot wait in the outbox (its write fails: a full disk, the directory gone) is
// sent at once rather than lost; only one that the server does not take either is lost, and counted.
TEST_F(ReportDeliveryTest, AReportThatCannotBeKeptIsSentAtOnceAndCountedOnlyWhenLost) {
  struct Case {
    const char* label;
    bool queued;   // a start-up report queued for the next pass, else an install report behind a kept one
    bool answers;  // whether the server takes it at once
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"queued, taken", true, true, 0},
      {"queued, not taken", true, false, 1},
      {"behind another, taken", false, true, 0},
      {"behind another, not taken", false, false, 1},
  };
  for (const Case& c : cases) {
    file_do::ResetOutboxForTest();
    test::TempDir dir;
    ASSERT_TRUE(file_do::Outbox().Open(dir.str() + "/"));
    server_.answers = false;
    if (!c.queued) sendOrKeep(ReportKind::Install, install("a"));
    std::filesystem::remove_all(dir.str() + "/run/outbox");
    server_.received.clear();
    server_.answers = c.answers;
    if (c.queued) {
      KeptReportDelivery().Queue(ReportKind::Startup, startup("boot-1"), server_.sender("startup", "remark"));
    } else {
      sendOrKeep(ReportKind::Install, install("b"));
    }
    EXPECT_EQ(server_.received, (std::vector<std::string>{c.queued ? "startup boot-1" : "install b"})) << c.label;
    EXPECT_EQ(file_do::Outbox().Counts().dropped, c.dropped) << c.label;
  }
}

}  // namespace
}  // namespace morva::softwareControl
