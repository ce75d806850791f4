#pragma once
// The real self-service server on a free loopback port for the life of the object, and a raw TCP
// client for the requests that a well-behaved HTTP client never sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "selfServiceManage/httpRest.hpp"
#include "support/test_support.hpp"

namespace morva::test {

class RunningWebServer {
 public:
  explicit RunningWebServer(selfServiceManage::ConnectionLimits limits = {}, std::string staticDir = "./static")
      : server_(std::move(staticDir), limits) {
    auto bound = server_.Bind("127.0.0.1", "");
    if (!bound) throw std::runtime_error(bound.error());
    port_ = *bound;
    thread_ = std::thread([this] { server_.Serve(); });
  }
  // Stops serving, then waits (bounded) for the connection threads, so that none of them still
  // reads the agent's state when the test puts it back.
  ~RunningWebServer() {
    stop();
    WaitUntil([&] { return server_.OpenConnectionsForTest() == 0; }, std::chrono::seconds(30));
  }
  RunningWebServer(const RunningWebServer&) = delete;
  RunningWebServer& operator=(const RunningWebServer&) = delete;

  // Returns once Serve has returned.
  void stop() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::size_t openConnections() const { return server_.OpenConnectionsForTest(); }

  // A client that gives up after a few seconds, for "answers at once".
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(std::chrono::seconds(3));
    c.set_read_timeout(std::chrono::seconds(3));
    c.set_write_timeout(std::chrono::seconds(3));
    return c;
  }

 private:
  selfServiceManage::WebServer server_;
  std::thread thread_;
  int port_ = 0;
};

// A TCP connection to a loopback port, written and read byte by byte as a test needs.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the peer has closed or reset the connection.
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Reads what arrives until the peer closes the connection (true) or nothing arrived for `quiet`
  // (false: still open). What arrived is added to received().
  bool closedWithin(std::chrono::milliseconds quiet) {
    for (;;) {
      Read read = readSome(quiet);
      if (read != Read::Got) return read == Read::Closed;
    }
  }

  // Reads until `text` has arrived or nothing more arrives for `quiet`.
  bool receive(const std::string& text, std::chrono::milliseconds quiet) {
    while (received_.find(text) == std::string::npos) {
      if (readSome(quiet) != Read::Got) return false;
    }
    return true;
  }

  const std::string& received() const { return received_; }

 private:
  enum class Read { Got, Quiet, Closed };

  // Waits up to `quiet` for bytes and adds what came to received().
  Read readSome(std::chrono::milliseconds quiet) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(quiet.count())) <= 0) return Read::Quiet;
    char buffer[4096];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return Read::Closed;
    received_.append(buffer, static_cast<std::size_t>(got));
    return Read::Got;
  }

  int fd_;
  std::string received_;
};

}  // namespace morva::test
