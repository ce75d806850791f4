#include "selfServiceManage/connections.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace morva::selfServiceManage {
namespace {

using Clock = std::chrono::steady_clock;

// The accepting loop hands each socket straight to process_and_close_socket, which gives it a
// thread of its own; nothing is queued and no worker waits while nothing is connected.
class HandOver final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

enum class Wait { Ready, TimedOut, Failed };

// Waits until the socket is ready for `events`, or the deadline has passed. A hang-up or an error
// on the socket counts as ready: the following recv or send reports it.
Wait waitFor(socket_t sock, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    left = std::clamp<decltype(left)>(left, 0, INT_MAX);
    pollfd entry{sock, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return Wait::Ready;
    if (ready == 0) {
      if (left == 0) return Wait::TimedOut;
      continue;
    }
    if (errno != EINTR) return Wait::Failed;
  }
}

void addressText(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  } else if (address.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  } else {
    return;
  }
  std::array<char, NI_MAXHOST> host{};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host.data(), host.size(), nullptr, 0,
                    NI_NUMERICHOST) == 0)
    ip = host.data();
}

// One connection's byte stream for the request parser. Reads come from a buffer refilled from the
// socket, each wait bounded by the deadline of the phase the request is in: waiting for its first
// byte, reading its head, reading its body.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, const ConnectionLimits& limits) : sock_(sock), limits_(limits) {}

  // Begins waiting for the next request: the first of the connection, or one after an answer.
  void beginRequest(bool keptAlive) {
    const auto now = Clock::now();
    phase_ = Phase::Waiting;
    idleDeadline_ = now + limits_.idle;
    headDeadline_ = keptAlive ? now + limits_.head : Clock::time_point::max();
    lines_ = 0;
    lineLength_ = 0;
    if (begin_ < end_) startHead(now);  // sent right behind the previous request
  }

  // A read or write ran out of time or failed: the connection cannot serve another request.
  bool broken() const { return broken_; }

  bool is_readable() const override { return begin_ < end_ || waitFor(sock_, POLLIN, readDeadline()) == Wait::Ready; }

  bool is_writable() const override { return waitFor(sock_, POLLOUT, Clock::now() + limits_.stall) == Wait::Ready; }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      ssize_t filled = fill();
      if (filled <= 0) return filled;
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::copy_n(buffer_.data() + begin_, n, ptr);
    if (phase_ == Phase::Head) scanHead(buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = Clock::now() + limits_.stall;
    for (;;) {
      if (waitFor(sock_, POLLOUT, deadline) != Wait::Ready) return fail();
      ssize_t sent = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return sent;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return fail();
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      addressText(address, length, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      addressText(address, length, ip, port);
  }

  socket_t socket() const override { return sock_; }

 private:
  enum class Phase { Waiting, Head, Body };

  Clock::time_point readDeadline() const {
    switch (phase_) {
      case Phase::Waiting: return std::min(idleDeadline_, headDeadline_);
      case Phase::Head: return headDeadline_;
      case Phase::Body: break;
    }
    return Clock::now() + limits_.stall;
  }

  void startHead(Clock::time_point now) {
    phase_ = Phase::Head;
    if (headDeadline_ == Clock::time_point::max()) headDeadline_ = now + limits_.head;
  }

  // Follows the head through the bytes handed to the parser: it ends with the first empty line
  // after the request line.
  void scanHead(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (data[i] == '\n') {
        if (lineLength_ == 0 && lines_ > 0) {
          phase_ = Phase::Body;
          return;
        }
        ++lines_;
        lineLength_ = 0;
      } else if (data[i] != '\r') {
        ++lineLength_;
      }
    }
  }

  // Waits for bytes until the phase's deadline: their count, 0 at the end of the stream, -1 when
  // the time ran out or the socket failed.
  ssize_t fill() {
    for (;;) {
      if (waitFor(sock_, POLLIN, readDeadline()) != Wait::Ready) return fail();
      ssize_t got = ::recv(sock_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (got > 0) {
        begin_ = 0;
        end_ = static_cast<std::size_t>(got);
        if (phase_ == Phase::Waiting) startHead(Clock::now());
        return got;
      }
      if (got == 0) {
        broken_ = true;
        return 0;
      }
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return fail();
    }
  }

  ssize_t fail() {
    broken_ = true;
    return -1;
  }

  const socket_t sock_;
  const ConnectionLimits& limits_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0, end_ = 0;
  Phase phase_ = Phase::Waiting;
  Clock::time_point idleDeadline_{}, headDeadline_{};
  std::size_t lines_ = 0, lineLength_ = 0;
  bool broken_ = false;
};

}  // namespace

ConcurrentServer::ConcurrentServer(ConnectionLimits limits) : limits_(limits) {
  new_task_queue = [] { return new HandOver; };
  // Only what the Keep-Alive answer header tells the client; the limits themselves are ours.
  set_keep_alive_max_count(std::max<std::size_t>(limits_.requestsPerConnection, 1));
  set_keep_alive_timeout(
      std::max<time_t>(static_cast<time_t>(std::chrono::ceil<std::chrono::seconds>(limits_.idle).count()), 1));
}

ConcurrentServer::~ConcurrentServer() {
  // Bound but never served.
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) ::close(sock);
}

bool ConcurrentServer::Serve() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
  }
  // The library listens with a backlog of 5: a burst of connections (a browser opens several at
  // once) that comes faster than they are accepted would find the queue full and wait a second or
  // more for the client to try again. Listening again only changes the backlog.
  if (socket_t sock = svr_sock_; sock != INVALID_SOCKET)
    ::listen(sock, static_cast<int>(std::min<std::size_t>(limits_.maxConnections, SOMAXCONN)));
  const bool served = listen_after_bind();
  // When accepting fails, the library closes the listening socket but keeps its number; neither
  // Shutdown nor the destructor may close that number again (it may name another file by then).
  if (!served) svr_sock_ = INVALID_SOCKET;
  return served;
}

void ConcurrentServer::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [sock, client] : open_) ::shutdown(sock, SHUT_RDWR);
  }
  // What stop() does, but also when the accepting loop has not started yet: it then finds no
  // socket and returns at once.
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
}

std::size_t ConcurrentServer::openConnections() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::optional<ConcurrentServer::Client> ConcurrentServer::clientOf(socket_t sock) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  Client client;
  if (address.ss_family == AF_INET) {
    client.address[10] = client.address[11] = 0xff;
    std::memcpy(client.address.data() + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    std::memcpy(client.address.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  // 127.0.0.1 (also as it reaches a dual-stack socket) and ::1 are the terminal's own pages; the
  // rest of 127.0.0.0/8 counts as any other client.
  static constexpr ClientAddress kIpv4Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  static constexpr ClientAddress kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  client.terminal = client.address == kIpv4Loopback || client.address == kIpv6Loopback;
  return client;
}

bool ConcurrentServer::hasPlaceFor(const Client& client) const {
  if (stopping_ || open_.size() >= limits_.maxConnections) return false;
  if (client.terminal) return true;
  const std::size_t kept = std::min(limits_.keptForTerminal(), limits_.maxConnections);
  if (fromOthers_ >= limits_.maxConnections - kept) return false;
  auto held = perClient_.find(client.address);
  return held == perClient_.end() || held->second < limits_.perClient();
}

bool ConcurrentServer::process_and_close_socket(socket_t sock) {
  // A connection already gone has no address, and no place either.
  const auto client = clientOf(sock);
  {
    std::lock_guard lock(mutex_);
    if (!client || !hasPlaceFor(*client)) {
      // Closed at once rather than kept waiting behind the others.
      ::close(sock);
      return false;
    }
    open_.emplace(sock, *client);
    if (!client->terminal) {
      ++perClient_[client->address];
      ++fromOthers_;
    }
  }
  try {
    std::thread([self = shared_from_this(), sock] { self->serveConnection(sock); }).detach();
  } catch (const std::system_error&) {
    release(sock);
    return false;
  }
  return true;
}

void ConcurrentServer::serveConnection(socket_t sock) {
  // Answers go out as they are written, without waiting for the client's acknowledgement of the
  // answer head.
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  try {
    ConnectionStream stream(sock, limits_);
    for (std::size_t served = 0; served < limits_.requestsPerConnection; ++served) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      stream.beginRequest(served > 0);
      const bool last = served + 1 == limits_.requestsPerConnection;
      bool closedByClient = false;
      if (!process_request(stream, last, closedByClient, nullptr) || closedByClient || stream.broken()) break;
    }
  } catch (...) {
    // Handler faults are answered inside process_request; anything else only ends this connection.
  }
  release(sock);
}

void ConcurrentServer::release(socket_t sock) {
  // Under the lock, so that Shutdown never reaches a descriptor number that was reused meanwhile.
  std::lock_guard lock(mutex_);
  if (auto entry = open_.find(sock); entry != open_.end()) {
    if (const Client& client = entry->second; !client.terminal) {
      if (--perClient_[client.address] == 0) perClient_.erase(client.address);
      --fromOthers_;
    }
    open_.erase(entry);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace morva::selfServiceManage
