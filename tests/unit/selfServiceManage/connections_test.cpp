// Every connection of the self-service server is served on its own: idle, slow and waiting
// connections hold up no other, their number is bounded (in total, for each client address, and
// with places kept for the terminal's own pages), and slow or idle ones are cut.
#include "selfServiceManage/connections.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/agent_state.hpp"
#include "support/log_capture.hpp"
#include "support/running_web_server.hpp"

namespace morva::selfServiceManage {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::RunningWebServer;

const std::string kRequest = "GET /service/getCheckPassUrl HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kAnswerEnd = "remoteDomains\"}";

file_do::AgentSettings apiSettings(const std::string& serverAddress = "") {
  file_do::AgentSettings settings;
  settings.APIContext = "/api";
  settings.atStart.ServerAddress = serverAddress;
  return settings;
}

// The server closed the connection at once, without a byte of answer.
void expectRefused(RawConnection& connection) {
  connection.send(kRequest);  // may already find the connection closed
  EXPECT_TRUE(connection.closedWithin(3s));
  EXPECT_EQ(connection.received(), "");
}

void expectServed(RawConnection& connection) {
  ASSERT_TRUE(connection.send(kRequest));
  EXPECT_TRUE(connection.receive(kAnswerEnd, 3s)) << connection.received();
}

// A small bound keeps the tests of the bounds quick: 16 connections, 2 for each client address,
// 2 kept for the terminal's own pages. Nothing is cut while a test runs.
ConnectionLimits smallLimits() {
  ConnectionLimits limits;
  limits.maxConnections = 16;
  limits.idle = limits.head = 60s;
  return limits;
}

// A management server that takes connections and never answers; closing it resets them.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

TEST(WebServerConnections, ARequestThatNeedsNoServerAnswersWhileOtherConnectionsWait) {
  test::LogCapture log;
  SilentServer management;
  test::AgentState state(apiSettings(management.url()));
  test::TempDir pages;
  test::WriteFile(pages / "index.html", "<p>self-service</p>");
  ConnectionLimits limits;
  limits.idle = limits.head = 60s;  // the connections that hold up others stay while the test runs
  RunningWebServer web(limits, pages.str());
  constexpr int kEach = 8;  // as many as a fixed pool of workers would have

  // Requests waiting for the management server.
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < kEach; ++i)
    waiting.push_back(std::async(std::launch::async, [port = web.port()] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60s);
      c.Get("/service/getUrlsInfo");
    }));
  // Connections kept alive after their answer.
  std::vector<std::unique_ptr<httplib::Client>> keptAlive;
  for (int i = 0; i < kEach; ++i) {
    keptAlive.push_back(std::make_unique<httplib::Client>("127.0.0.1", web.port()));
    keptAlive.back()->set_keep_alive(true);
    ASSERT_TRUE(keptAlive.back()->Get("/service/getCheckPassUrl"));
  }
  // Connections that sent nothing yet, and connections stopped inside their request head.
  std::vector<std::unique_ptr<RawConnection>> raw;
  for (int i = 0; i < kEach; ++i) raw.push_back(std::make_unique<RawConnection>(web.port()));
  for (int i = 0; i < kEach; ++i) {
    raw.push_back(std::make_unique<RawConnection>(web.port()));
    ASSERT_TRUE(raw.back()->send("GET /service/getCheckPassUrl HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 1"));
  }
  ASSERT_TRUE(test::WaitUntil([&] { return web.openConnections() == 4 * kEach; }, 30s)) << web.openConnections();

  auto client = web.client();
  auto path = client.Get("/service/getCheckPassUrl");
  ASSERT_TRUE(path) << httplib::to_string(path.error());
  EXPECT_EQ(path->body, R"({"Path":"/api/sys/dict/getDictItem/remoteDomains"})");
  auto page = client.Get("/index/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->body, "<p>self-service</p>");

  // A stop ends serving while handlers still wait, and closes the connections that wait for input.
  web.stop();
  for (auto& connection : raw) EXPECT_TRUE(connection->closedWithin(5s));
  management.close();
  for (auto& request : waiting) request.wait();
}

TEST(WebServerConnections, SlowOrIdleConnectionsAreCutAfterTheirLimit) {
  test::AgentState state(apiSettings());
  ConnectionLimits limits;
  limits.idle = 500ms;
  limits.head = 1s;
  RunningWebServer web(limits);
  struct Case {
    std::string label;
    bool keptAlive;  // one request answered first
    bool trickle;    // a request head that grows by one byte every 100 ms and never ends
  };
  const Case cases[] = {
      {"a new connection that sends nothing", false, false},
      {"a kept-alive connection that sends nothing more", true, false},
      {"a request head that never ends", false, true},
      {"a kept-alive connection whose next head never ends", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawConnection connection(web.port());
    if (c.keptAlive) {
      ASSERT_TRUE(connection.send(kRequest));
      ASSERT_TRUE(connection.receive(kAnswerEnd, 3s));
    }
    if (c.trickle) {
      ASSERT_TRUE(connection.send("GET /service/getCheckPassUrl HTTP/1.1\r\nX-Slow: "));
    }
    // At most 10 s, far beyond the limits.
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
      if (c.trickle) connection.send("x");
      closed = connection.closedWithin(100ms);
    }
    EXPECT_TRUE(closed);
    // The unfinished request is never answered as if it had come whole.
    const std::string& received = connection.received();
    const auto firstAnswerEnd = c.keptAlive ? received.find(kAnswerEnd) + kAnswerEnd.size() : 0;
    EXPECT_EQ(received.find("HTTP/1.1 200", firstAnswerEnd), std::string::npos) << received;
  }
}

TEST(WebServerConnections, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  test::AgentState state(apiSettings());
  ConnectionLimits limits;
  limits.maxConnections = 4;
  limits.idle = limits.head = 60s;
  RunningWebServer web(limits);
  std::vector<std::unique_ptr<RawConnection>> within;
  for (std::size_t i = 0; i < limits.maxConnections; ++i) within.push_back(std::make_unique<RawConnection>(web.port()));
  ASSERT_TRUE(test::WaitUntil([&] { return web.openConnections() == limits.maxConnections; }, 10s));

  RawConnection beyond(web.port());
  beyond.send(kRequest);  // may already find the connection closed
  EXPECT_TRUE(beyond.closedWithin(3s));
  EXPECT_EQ(beyond.received(), "");

  for (auto& connection : within) {
    ASSERT_TRUE(connection->send(kRequest));
    EXPECT_TRUE(connection->receive(kAnswerEnd, 3s)) << connection->received();
  }
  // A place that frees up is taken by the next connection.
  within.pop_back();
  ASSERT_TRUE(test::WaitUntil([&] { return web.openConnections() == limits.maxConnections - 1; }, 10s));
  auto answer = web.client().Get("/service/getCheckPassUrl");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
}

TEST(WebServerConnections, OneClientAddressHoldsAtMostItsShare) {
  test::AgentState state(apiSettings());
  const ConnectionLimits limits = smallLimits();
  ASSERT_EQ(limits.perClient(), 2u);
  RunningWebServer web(limits);
  // Slow clients, each stopped inside its request head; the other loopback addresses count as
  // clients like any other.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
    slow.push_back(std::make_unique<RawConnection>(web.port(), from));
    ASSERT_TRUE(slow.back()->send("G"));
  }
  ASSERT_TRUE(test::WaitUntil([&] { return web.openConnections() == 3; }, 10s)) << web.openConnections();
  RawConnection beyondItsShare(web.port(), "127.0.0.2");
  expectRefused(beyondItsShare);

  // The terminal's own pages have no share of their own.
  std::vector<std::unique_ptr<RawConnection>> own;
  for (int i = 0; i < 4; ++i) own.push_back(std::make_unique<RawConnection>(web.port(), "127.0.0.1"));
  ASSERT_TRUE(test::WaitUntil([&] { return web.openConnections() == 7; }, 10s)) << web.openConnections();
  for (auto& connection : own) expectServed(*connection);

  // A place that the client frees is its own again.
  slow.erase(slow.begin());
  ASSERT_TRUE(test::WaitUntil([&] { return web.openConnections() == 6; }, 10s)) << web.openConnections();
  RawConnection again(web.port(), "127.0.0.2");
  expectServed(again);
}

// Clients from other addresses, each within its share, fill every place but the kept ones: a
// further client is refused, and the terminal's own pages (`own`: from and to which addresses)
// take the kept places and are served.
void expectKeptPlacesHold(const std::string& listenOn, const std::vector<std::pair<std::string, std::string>>& own) {
  test::AgentState state(apiSettings());
  const ConnectionLimits limits = smallLimits();
  ASSERT_EQ(own.size(), limits.keptForTerminal());
  RunningWebServer web(limits, "./static", listenOn);
  const std::size_t forOthers = limits.maxConnections - limits.keptForTerminal();
  std::vector<std::unique_ptr<RawConnection>> others;
  for (std::size_t i = 0; i < forOthers; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i / limits.perClient());
    others.push_back(std::make_unique<RawConnection>(web.port(), from));
  }
  ASSERT_TRUE(test::WaitUntil([&] { return web.openConnections() == forOthers; }, 10s)) << web.openConnections();
  RawConnection fresh(web.port(), "127.0.0.200");
  expectRefused(fresh);

  std::vector<std::unique_ptr<RawConnection>> terminal;
  for (const auto& [from, to] : own) terminal.push_back(std::make_unique<RawConnection>(web.port(), from, to));
  ASSERT_TRUE(test::WaitUntil([&] { return web.openConnections() == limits.maxConnections; }, 10s))
      << web.openConnections();
  for (auto& connection : terminal) expectServed(*connection);
}

TEST(WebServerConnections, PlacesKeptForTheTerminalHoldWhenOtherAddressesFillTheRest) {
  expectKeptPlacesHold("127.0.0.1", {{"", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}});
}

TEST(WebServerConnections, PlacesKeptForTheTerminalHoldOnADualStackSocket) {
  // An IPv4 client reaches a socket on "::" as ::ffff:a.b.c.d.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool hasIpv6 = v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (v6 >= 0) ::close(v6);
  if (!hasIpv6) GTEST_SKIP() << "no IPv6 loopback";
  expectKeptPlacesHold("::", {{"::1", "::1"}, {"127.0.0.1", "127.0.0.1"}});
}

}  // namespace
}  // namespace morva::selfServiceManage
