#pragma once
// The local self-service web server: the pages of "./static" under /index and four JSON endpoints
// through which the user of the terminal sees the platform addresses on offer, switches the agent
// to another one, and finds the platform's help page.
#include <httplib.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "base/wholeNumber.hpp"
#include "selfServiceManage/connections.hpp"

namespace morva::selfServiceManage {

// Task: listens on the INI key "httpaddr" (127.0.0.1 when it is empty, so that only this terminal
// reaches the pages) and the port "httpport", and serves until the process ends. When listening
// fails: one Error entry with the failure's text, and the task ends. A stop request ends serving
// and shuts down the open connections.
void Start(std::stop_token stop, ConnectionLimits limits = {});

// Sets the five CORS headers that every answer carries.
void corsMiddleware(httplib::Response& res);

// The port that Bind takes: decimal digits, 0 to 65535 (0: any free port), after a '-' as well,
// so that "-0" is 0 too.
inline constexpr base::WholeNumberGrammar<int> kBindPortGrammar{.minus = true, .min = 0, .max = 65535};

// The server with its routes, request log (one line per request on standard output, while the log's
// entries go there too: log::EntriesOnStandardOutput) and fault
// recovery (a fault in a handler answers 500 with an empty body; the server lives on). Each
// connection is served on a thread of its own, within `limits`; handlers read and replace
// ServerAddress through the configuration store and hold no lock while they wait for the
// management server. When the object goes, serving ends and the open connections are shut down; a
// handler still running keeps what it needs alive and its connection ends when it returns.
class WebServer {
 public:
  explicit WebServer(std::string staticDir = "./static", ConnectionLimits limits = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds host:port ("" or "0" for a free port) and returns the bound port, or the failure's text
  // ("listen tcp 127.0.0.1:8080: bind: address already in use").
  std::expected<int, std::string> Bind(const std::string& host, const std::string& port);

  // Serves on the bound socket until Stop(); false when it could not.
  bool Serve();
  // Ends Serve() and shuts down the open connections. Safe from any thread, before or during Serve.
  void Stop();

  std::size_t OpenConnectionsForTest() const;

 private:
  struct Context;
  std::shared_ptr<Context> context_;
  std::shared_ptr<ConcurrentServer> server_;
};

}  // namespace morva::selfServiceManage
