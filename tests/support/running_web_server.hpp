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
  explicit RunningWebServer(selfServiceManage::ConnectionLimits limits = {}, std::string staticDir = "./static",
                            const std::string& host = "127.0.0.1")
      : server_(std::move(staticDir), limits) {
    auto bound = server_.Bind(host, "");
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

// A TCP connection to a loopback port, written and read byte by byte as a test needs; from a
// given local address (such as 127.0.0.2, a client other than the terminal's own pages) when asked.
class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& from = "", const std::string& to = "127.0.0.1")
      : fd_(::socket(to.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM, 0)) {
    if (fd_ < 0 || (!from.empty() && !connectsFrom(from)) || !connectsTo(to, port)) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot connect from " + (from.empty() ? "anywhere" : from) + " to port " +
                               std::to_string(port));
    }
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

  bool connectsFrom(const std::string& address) {
    sockaddr_storage local = socketAddress(address, 0);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&local), lengthOf(local)) == 0;
  }
  bool connectsTo(const std::string& address, int port) {
    sockaddr_storage peer = socketAddress(address, port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), lengthOf(peer)) == 0;
  }
  static socklen_t lengthOf(const sockaddr_storage& address) {
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }
  static sockaddr_storage socketAddress(const std::string& address, int port) {
    sockaddr_storage out{};
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&out); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
               ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
      throw std::runtime_error("not an IP address: " + address);
    }
    return out;
  }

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
