// How a failed bind of the web server reads, and how its task ends.
#include "selfServiceManage/httpRest.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/agent_state.hpp"
#include "support/local_server.hpp"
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

}  // namespace
}  // namespace morva::selfServiceManage
