// How a failed bind of the web server reads.
#include "selfServiceManage/httpRest.hpp"

#include <gtest/gtest.h>

#include "support/local_server.hpp"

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

}  // namespace
}  // namespace morva::selfServiceManage
