#include "selfServiceManage/listenUDP.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/local_server.hpp"
#include "support/log_capture.hpp"

namespace morva::selfServiceManage {
namespace {

using namespace std::chrono_literals;

TEST(UdpListener, AStopRequestEndsTheReceiveAtOnce) {
  test::LogCapture log;
  const int port = test::DeadPort();
  std::jthread listener([port](std::stop_token stop) { ListenTOUdpForUpgrade(stop, port); });
  ASSERT_TRUE(test::WaitUntil([&] { return !log.at("INFO").empty(); }, 20s));
  listener.request_stop();
  listener.join();  // never returns while the listener still waits for a datagram
  EXPECT_TRUE(log.at("ERROR").empty());
}

}  // namespace
}  // namespace morva::selfServiceManage
