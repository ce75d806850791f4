// How a failed bind of the web server reads, how its task ends, and who may switch the agent.
#include "selfServiceManage/httpRest.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "selfServiceManage/origins.hpp"
#include "support/agent_state.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "support/running_web_server.hpp"
#include "support/test_support.hpp"

namespace morva::selfServiceManage {
namespace {

TEST(WebServerBind, FailuresNameTheAddress) {
  test::LocalServer other;
  other.start();
  WebServer server;
  auto taken = server.Bind("127.0.0.1", std::to_string(other.port()));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "listen tcp 127.0.0.1:" + std::to_string(other.port()) + ": bind: address already in use");
  for (const std::string port : {"65536", "-1", "80x", " 80"}) {
    auto bad = WebServer().Bind("127.0.0.1", port);
    ASSERT_FALSE(bad) << port;
    EXPECT_EQ(bad.error(), "listen tcp 127.0.0.1:" + port + ": invalid port");
  }
  auto any = WebServer().Bind("127.0.0.1", "");
  ASSERT_TRUE(any);
  EXPECT_GT(*any, 0);
}

TEST(WebServerTask, AStopRequestEndsServing) {
  const int port = test::DeadPort();
  file_do::AgentSettings settings;
  settings.Con.Httpaddr = "127.0.0.1";
  settings.Con.Port = std::to_string(port);
  test::AgentState state(std::move(settings));
  std::jthread task([](std::stop_token stop) { Start(stop); });
  httplib::Client client("127.0.0.1", port);
  // A stop is taken once the server listens.
  ASSERT_TRUE(test::WaitUntil([&] { return static_cast<bool>(client.Get("/service/getCheckPassUrl")); },
                              std::chrono::seconds(20)));
  task.request_stop();
  task.join();  // never returns while the server still serves
  EXPECT_FALSE(client.Get("/service/getCheckPassUrl"));
}

TEST(WebServerTask, AStopBeforeServingIsNotLost) {
  WebServer server;
  ASSERT_TRUE(server.Bind("127.0.0.1", ""));
  server.Stop();
  EXPECT_FALSE(server.Serve());
}

// The request log goes to standard output with the log's console copy, and only then: under
// systemd a packaged agent's journal gets neither.
TEST(WebServerRequestLog, OneLineARequestWhileTheLogsEntriesGoToStandardOutput) {
  test::AgentState state;
  for (bool console : {true, false}) {
    test::LogCapture log([console](log::LogSettings& s) { s.ShowConsole = console; });
    log::Info("the log is built");  // as start-up builds it before the web server serves
    test::RunningWebServer web;
    testing::internal::CaptureStdout();
    httplib::Client client("127.0.0.1", web.port());
    // The line follows the answer; on a kept connection the server takes the second request only
    // after it has written the first one's line.
    client.set_keep_alive(true);
    ASSERT_TRUE(client.Get("/service/getCheckPassUrl"));
    ASSERT_TRUE(client.Get("/service/getCheckPassUrl"));
    web.stop();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string first = out.substr(0, out.find('\n') + 1);
    const bool line =
        first.starts_with("[HTTP] ") && first.ends_with(" | 127.0.0.1 | GET \"/service/getCheckPassUrl\"\n");
    EXPECT_EQ(line, console) << out;
    EXPECT_EQ(out.empty(), !console) << out;
  }
}

// A server with an address in use, in memory and in conf/init.json, and a log to read.
class SwitchingServer : public ::testing::Test {
 protected:
  static constexpr const char* kInUse = "http://192.0.2.1:8099";

  SwitchingServer() : cwd_(dir_.path()) {
    test::WriteFile(dir_ / "conf/init.json", std::string(R"({"ServerAddress": ")") + kInUse + "\"}");
    file_do::AgentSettings settings;
    settings.atStart.ServerAddress = kInUse;
    settings.Con.ServerAllow = "*";  // which pages may switch is the point here, not where to
    state_.install(std::move(settings));
    web_ = std::make_unique<test::RunningWebServer>();
  }
  ~SwitchingServer() override { web_.reset(); }

  std::string port() const { return std::to_string(web_->port()); }

  // POSTs a switch to `target` with these Host and Origin headers (none when empty) and checks
  // that the agent moved, or that it was refused and nothing changed.
  void expectSwitch(const std::string& host, const std::string& origin, const std::string& target, bool allowed) {
    SCOPED_TRACE("Host " + host + " Origin " + origin);
    const std::string before = test::ReadFile(dir_ / "conf/init.json");
    const std::string inUse = file_do::Live().ServerAddress.Get();
    const auto warnings = log_.at("WARN").size();
    httplib::Headers headers{{"Host", host}};
    if (!origin.empty()) headers.emplace("Origin", origin);
    auto answer =
        web_->client().Post("/service/addRemoteUrl", headers, "urlPath=" + target, "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    if (allowed) {
      EXPECT_EQ(answer->body, R"({"status":"200"})");
      EXPECT_EQ(file_do::Live().ServerAddress.Get(), target);
      EXPECT_NE(test::ReadFile(dir_ / "conf/init.json").find(target), std::string::npos);
      EXPECT_EQ(log_.at("WARN").size(), warnings);
    } else {
      EXPECT_EQ(answer->status, 403);
      EXPECT_EQ(answer->body, R"({"error":"request from another site refused"})");
      EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(file_do::Live().ServerAddress.Get(), inUse);
      EXPECT_EQ(test::ReadFile(dir_ / "conf/init.json"), before);
      // One Warn entry; refusals that come faster than a few a second are only counted, and the
      // count comes before the next one written.
      auto warned = log_.at("WARN");
      ASSERT_LE(warned.size(), warnings + 2);
      if (warned.size() > warnings) {
        EXPECT_TRUE(warned.back().message.starts_with("addRemoteUrl refused for the page of another site: Origin "))
            << warned.back().message;
      }
    }
  }

  test::TempDir dir_;
  test::ScopedWorkingDirectory cwd_;
  test::LogCapture log_;
  test::AgentState state_;
  std::unique_ptr<test::RunningWebServer> web_;
};

TEST_F(SwitchingServer, OnlyRequestsToTheAgentFromItsOwnPagesSwitchIt) {
  const std::string otherPort = std::to_string(web_->port() == 65535 ? 1 : web_->port() + 1);
  struct Case {
    std::string host, origin;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port(), "", true},  // no page behind the request
      {"localhost:" + port(), "http://localhost:" + port(), true},
      {"[::1]:" + port(), "http://[::1]:" + port(), true},
      {"127.0.0.1:" + port(), "http://localhost:" + port(), true},
      {"rebind.example:" + port(), "http://rebind.example:" + port(), false},  // a site's name pointed at 127.0.0.1
      {"rebind.example:" + port(), "", false},
      {"127.0.0.1:" + port(), "http://evil.example", false},
      {"127.0.0.1:" + port(), "null", false},
      {"127.0.0.1:" + otherPort, "", false},
      {"127.0.0.1:" + port(), "http://127.0.0.1:" + otherPort, false},
  };
  int n = 10;
  for (const auto& c : cases)
    expectSwitch(c.host, c.origin, "http://192.0.2." + std::to_string(n++) + ":8099", c.allowed);
}

TEST_F(SwitchingServer, APageOpenedThroughACardsAddressSwitchesIt) {
  // Only the Host and Origin headers name the card: the request itself goes to 127.0.0.1.
  std::string card;
  for (const auto& address : CardAddresses())
    if (address.find(':') == std::string::npos && !address.starts_with("127.")) card = address;
  if (card.empty()) GTEST_SKIP() << "this machine has no network card with an IPv4 address beside loopback";
  expectSwitch(card + ":" + port(), "http://" + card + ":" + port(), "http://192.0.2.30:8099", true);
  expectSwitch(card + ":" + port(), "http://rebind.example:" + port(), "http://192.0.2.31:8099", false);
}

}  // namespace
}  // namespace morva::selfServiceManage
