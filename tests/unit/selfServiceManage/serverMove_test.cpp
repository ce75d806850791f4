// Where the page and a datagram may move the agent: what the platform offers, what serverAllow
// admits, and for a datagram only the list that the current server gave before it.
#include "selfServiceManage/serverMove.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "support/agent_state.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "utils/httpUtil.hpp"

namespace morva::selfServiceManage {
namespace {

class ServerMove : public ::testing::Test {
 protected:
  ServerMove() {
    server_.routes().Get("/api/sys/dict/getDictItem/remoteDomains",
                         [this](const httplib::Request&, httplib::Response& res) {
                           ++listRequests_;
                           res.set_content(list_, "application/json");
                         });
    server_.start();
    state_.settings([&](file_do::AgentSettings& s) {
      s.APIContext = "/api";
      s.atStart.ServerAddress = server_.url("");
    });
  }
  ~ServerMove() override {
    utils::CloseIdleConnections();
    server_.stop();
  }

  static bool taken(const std::string& address, MoveAsker asker) { return MayMoveServerTo(address, asker).has_value(); }

  std::string list_ = R"({"result":[{"text":"A","value":"http://192.0.2.1:8099"}]})";
  test::LogCapture log_;
  test::LocalServer server_;
  test::AgentState state_;
  std::atomic<int> listRequests_{0};
};

TEST_F(ServerMove, ADatagramIsHeldAgainstTheListTheCurrentServerGaveBefore) {
  EXPECT_FALSE(taken("http://192.0.2.1:8099", MoveAsker::Datagram)) << "no list yet";
  EXPECT_EQ(listRequests_, 0) << "a datagram never has the list fetched";
  EXPECT_TRUE(taken("http://192.0.2.1:8099", MoveAsker::Page)) << "the page's request fetches it";
  EXPECT_EQ(listRequests_, 1);
  EXPECT_TRUE(taken("http://192.0.2.1:8099", MoveAsker::Datagram)) << "now it was given";
  EXPECT_FALSE(taken("http://192.0.2.2:8099", MoveAsker::Datagram));
  EXPECT_EQ(listRequests_, 1);

  // Once another server is in use, the old server's list no longer counts.
  file_do::Live().ServerAddress.Set("http://192.0.2.50:8000");
  EXPECT_FALSE(taken("http://192.0.2.1:8099", MoveAsker::Datagram));
  EXPECT_TRUE(taken("http://192.0.2.50:8000", MoveAsker::Datagram)) << "the address in use";
}

// Whoever listens first on this machine would be the agent's server: not even the platform's
// list sends the agent there, however the address writes this machine.
TEST_F(ServerMove, AnOfferedAddressOnThisMachineNeedsServerAllow) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string local[] = {
      "http://127.0.0.1:8099",  "http://localhost.:8099", "http://127.1:8099", "http://2130706433:8099",
      "http://0x7f.0.0.1:8099", "http://0:8099",          "http://[::1]:8099", "http://" + std::string(host) + ":8099"};
  std::string entries;
  for (const auto& address : local)
    entries += std::string(entries.empty() ? "" : ",") + R"({"value":")" + address + "\"}";
  list_ = R"({"result":[)" + entries + "]}";
  for (const auto& address : local) {
    auto refused = MayMoveServerTo(address, MoveAsker::Page);
    ASSERT_FALSE(refused) << address;
    EXPECT_NE(refused.error().text.find("it names this machine"), std::string::npos) << refused.error().text;
  }
  state_.settings([](file_do::AgentSettings& s) { s.Con.ServerAllow = "127.0.0.1:8099"; });
  EXPECT_TRUE(taken("http://127.0.0.1:8099", MoveAsker::Page)) << "an administrator may still admit one";
}

TEST_F(ServerMove, RefusalsSayWhyAndHowToAdmit) {
  auto refused = MayMoveServerTo("http://127.0.0.1:9", MoveAsker::Datagram);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MoveRefusal::Kind::NotAdmitted);
  EXPECT_EQ(refused.error().text,
            "http://127.0.0.1:9 is not an address that the platform offers (it names this machine, where any local "
            "user may answer); an administrator admits it with serverAllow in conf/app.conf");
  auto malformed = MayMoveServerTo("http://127.0.0.1:9?x", MoveAsker::Page);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, MoveRefusal::Kind::Malformed);

  state_.settings([](file_do::AgentSettings& s) { s.Con.ServerAllow = "127.0.0.1:9"; });
  EXPECT_TRUE(taken("http://127.0.0.1:9", MoveAsker::Datagram));
  EXPECT_FALSE(taken("http://127.0.0.1:10", MoveAsker::Datagram));
}

}  // namespace
}  // namespace morva::selfServiceManage
