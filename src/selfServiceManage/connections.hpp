#pragma once
// The self-service server's connections: each one served on a thread of its own, so that a slow,
// idle or waiting connection never holds up another; their number bounded, in total and for each
// client address, with a few kept for the terminal's own pages; each request head held to a time
// limit.
//
// This builds on cpp-httplib internals, checked against 0.11.4; the build accepts 0.11.x only
// (CMakeLists.txt). An upgrade starts here:
// - overridden: Server::process_and_close_socket(socket_t), a private virtual; the whole
//   TaskQueue interface (enqueue returning void, shutdown); the whole Stream interface
//   (is_readable, is_writable, read, write, get_remote_ip_and_port, get_local_ip_and_port, socket).
// - protected members used: svr_sock_ (an atomic socket_t: read, exchanged, reset to
//   INVALID_SOCKET) and process_request(Stream&, bool close_connection, bool& connection_closed,
//   setup_request), which reads one request from the stream, routes it and writes its answer.
// - behaviours assumed: listen_after_bind calls new_task_queue once and, for each accepted socket,
//   enqueues on the accepting thread a task that calls process_and_close_socket, which from then on
//   owns the socket; the accepting loop ends once svr_sock_ is INVALID_SOCKET and its socket shut
//   down (what stop() does); when accept fails, the loop closes the listening socket but leaves its
//   number in svr_sock_; binding listens with a backlog of 5; ~Server does not close svr_sock_;
//   process_request answers a handler's exception itself; the keep-alive settings only reach the
//   Keep-Alive answer header once process_and_close_socket is ours.
#include <httplib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace morva::selfServiceManage {

struct ConnectionLimits {
  // Connections served at once; a connection beyond them, or beyond the two bounds below, is closed
  // as soon as it is accepted.
  std::size_t maxConnections = 128;
  // Connections one client address may hold at once. The terminal's own addresses (127.0.0.1, ::1
  // and ::ffff:127.0.0.1) have no such share: every local client comes from them.
  std::size_t perClient() const { return std::max<std::size_t>(1, maxConnections / 8); }
  // Of maxConnections, those that only the terminal's own addresses may take.
  std::size_t keptForTerminal() const { return std::max<std::size_t>(2, maxConnections / 32); }
  // A connection with no request under way (a new one, or a kept-alive one after its answer) ends
  // when no byte of a request arrives for this long.
  std::chrono::milliseconds idle{std::chrono::seconds(5)};
  // The whole request head must arrive within this time: from its first byte on a new connection,
  // from the end of the previous answer on a kept-alive one.
  std::chrono::milliseconds head{std::chrono::seconds(10)};
  // Reading the body and writing the answer: no progress for this long ends the connection.
  std::chrono::milliseconds stall{std::chrono::seconds(5)};
  // Requests served on one connection before it is closed.
  std::size_t requestsPerConnection = 100;
};

// A cpp-httplib server whose accepted connections each get a detached thread of their own, with no
// thread kept while nothing is connected. A connection thread holds the server by shared ownership,
// so the server (routes included) lives until its last connection has ended: create it with
// std::make_shared. Routes and handlers are set up as on any httplib::Server, before serving.
class ConcurrentServer : public httplib::Server, public std::enable_shared_from_this<ConcurrentServer> {
 public:
  explicit ConcurrentServer(ConnectionLimits limits);
  ~ConcurrentServer() override;

  // listen_after_bind, unless Shutdown came first.
  bool Serve();

  // Ends Serve (once it listens) and every open connection: their sockets are shut down, so a
  // connection thread ends as soon as its handler, if one runs, returns. Safe from any thread.
  void Shutdown();

  std::size_t openConnections() const;

 private:
  // A client's address in IPv6 form, an IPv4 client as ::ffff:a.b.c.d.
  using ClientAddress = std::array<unsigned char, 16>;
  struct Client {
    ClientAddress address{};
    bool terminal = false;  // one of the terminal's own addresses
  };

  // The peer of an accepted socket; none when the connection is gone already.
  static std::optional<Client> clientOf(socket_t sock);
  // Called on the accepting thread for each accepted socket: admits it and hands it to a thread
  // of its own, or closes it at once.
  bool process_and_close_socket(socket_t sock) override;
  // Under the lock: whether the limits leave a place for one more connection of this client.
  bool hasPlaceFor(const Client& client) const;
  void serveConnection(socket_t sock);
  void release(socket_t sock);

  const ConnectionLimits limits_;
  mutable std::mutex mutex_;
  std::map<socket_t, Client> open_;  // admitted sockets not yet closed; guarded by mutex_
  std::map<ClientAddress, std::size_t>
      perClient_;               // open connections of each client but the terminal; guarded by mutex_
  std::size_t fromOthers_ = 0;  // their sum; guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
};

}  // namespace morva::selfServiceManage
