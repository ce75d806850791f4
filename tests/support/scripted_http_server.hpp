#pragma once
// A loopback HTTP server whose answers a test writes byte for byte: status, header fields, body,
// a connection cut after so many body bytes, and a body that trickles. cpp-httplib applies a request's Range to every
// answer itself, so it can send neither a 200 to a range request nor a wrong Content-Range; the
// download tests need both. One connection at a time, each closed after its answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.hpp"

namespace morva::test {

class ScriptedHttpServer {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string method, target;
    Fields fields;

    // The value of the first field of this name (ASCII case ignored).
    std::optional<std::string> field(std::string_view name) const {
      for (const auto& [fieldName, value] : fields)
        if (base::AsciiLower(fieldName) == base::AsciiLower(name)) return value;
      return std::nullopt;
    }
  };

  // A body sent slowly: `first` bytes with the head, then `piece` bytes every `every`.
  struct Trickle {
    std::size_t first = 0;
    std::size_t piece = 1;
    std::chrono::milliseconds every{100};
  };

  struct Reply {
    int status = 200;
    Fields fields;  // besides Content-Length and "Connection: close", which are always sent
    std::string body;
    std::optional<std::size_t> cutAfter;  // close the connection after this many body bytes
    std::optional<Trickle> trickle{};
  };

  // Answers every request with what `script` returns for it.
  explicit ScriptedHttpServer(std::function<Reply(const Request&)> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on a loopback port");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedHttpServer() {
    stopping_ = true;                  // ends a trickle
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(listener_);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      answer(connection);
      ::close(connection);
    }
  }

  void answer(int connection) {
    timeval limit{5, 0};  // a client that sends nothing must not hold the server
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    Request request = parse(head.substr(0, head.find("\r\n\r\n")));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const Reply reply = script_(request);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    for (const auto& [name, value] : reply.fields) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    std::string_view body = std::string_view(reply.body).substr(0, reply.cutAfter.value_or(reply.body.size()));
    const Trickle trickle = reply.trickle.value_or(Trickle{.first = body.size(), .piece = 1, .every = {}});
    out += body.substr(0, trickle.first);
    if (!sendAll(connection, out)) return;
    for (body.remove_prefix(std::min(trickle.first, body.size())); !body.empty() && !stopping_;) {
      std::this_thread::sleep_for(trickle.every);
      const std::string_view piece = body.substr(0, std::max<std::size_t>(1, trickle.piece));
      if (!sendAll(connection, piece)) return;
      body.remove_prefix(piece.size());
    }
  }

  static bool sendAll(int connection, std::string_view rest) {
    while (!rest.empty()) {
      ssize_t n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static Request parse(const std::string& head) {
    Request request;
    std::size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    auto blank = line.find(' ');
    request.method = line.substr(0, blank);
    request.target = line.substr(blank + 1, line.rfind(' ') - blank - 1);
    while (lineEnd != std::string::npos) {
      std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.fields.emplace_back(line.substr(0, colon), std::string(base::TrimBlanks(line.substr(colon + 1))));
    }
    return request;
  }

  std::function<Reply(const Request&)> script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;  // guarded by mutex_
};

}  // namespace morva::test
