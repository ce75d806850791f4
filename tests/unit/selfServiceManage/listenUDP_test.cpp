#include "selfServiceManage/listenUDP.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "support/local_server.hpp"
#include "support/log_capture.hpp"

namespace morva::selfServiceManage {
namespace {

using namespace std::chrono_literals;

TEST(UdpListener, AStopRequestEndsTheReceiveAtOnce) {
  test::LogCapture log;
  const int port = test::DeadPort();
  // The thread is declared after the log, so if an ASSERT leaves the test early, its destructor
  // stops and joins the listener while the log still exists.
  std::jthread listener([port](std::stop_token stop) { ListenTOUdpForUpgrade(stop, port); });
  ASSERT_TRUE(test::WaitUntil([&] { return !log.at("INFO").empty(); }, 20s));
  listener.request_stop();
  listener.join();  // never returns while the listener still waits for a datagram
  EXPECT_TRUE(log.at("ERROR").empty());
}

void sendDatagram(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

TEST(UdpListener, OnlySendersInTheAllowListAreRead) {
  const std::pair<std::string, bool> cases[] = {{"192.0.2.0/24", false}, {"192.0.2.1, 127.0.0.0/8", true}};
  for (const auto& [list, read] : cases) {
    SCOPED_TRACE(list);
    test::LogCapture log;
    const int port = test::DeadPort();
    std::jthread listener(
        [&](std::stop_token stop) { ListenTOUdpForUpgrade(stop, port, AllowedSenders::Parse(list)); });
    ASSERT_TRUE(test::WaitUntil([&] { return !log.at("INFO").empty(); }, 20s));
    for (int i = 0; i < 10; ++i) sendDatagram(port, "x");
    auto seen = [&] { return read ? log.at("INFO").size() >= 4 : log.at("WARN").size() >= 3; };
    ASSERT_TRUE(test::WaitUntil(seen, 20s));
    listener.request_stop();
    // The join comes before the log is judged, so the listener can add no entry between the
    // checks.
    listener.join();
    EXPECT_EQ(!log.messages("INFO", "Read from udp server:127.0.0.1:").empty(), read);
    if (!read) {
      // Ten refusals at once: a few are written, the rest only counted.
      EXPECT_LT(log.at("WARN").size(), 10u);
      EXPECT_TRUE(log.at("WARN")[0].message.starts_with("UDP datagram of 127.0.0.1:")) << log.at("WARN")[0].message;
    }
  }
}

}  // namespace
}  // namespace morva::selfServiceManage
