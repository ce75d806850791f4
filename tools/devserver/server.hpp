#pragma once
// The reference management server: answers the agent's requests from a scenario directory, serves
// the files under DIR/files, and records every request it receives and every file it sends.
#include <sys/socket.h>

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "files.hpp"
#include "records.hpp"
#include "scenario.hpp"
#include "signing.hpp"
#include "stopFlag.hpp"

namespace morva::devserver {

struct ServerOptions {
  std::filesystem::path scenarioDir;
  std::string host = "127.0.0.1";
  int port = 0;                         // 0 picks a free port
  std::filesystem::path requestsFile;   // empty: requests are not recorded
  std::filesystem::path transfersFile;  // empty: file answers are not recorded
  std::size_t workers = 0;              // threads serving connections; 0: httplib's default count
  std::filesystem::path tlsCert;        // with tlsKey: serve HTTPS with this certificate (chain), PEM
  std::filesystem::path tlsKey;         // the certificate's private key, PEM

  bool Tls() const { return !tlsCert.empty(); }
  std::filesystem::path signKeyFile;  // empty: the distribution list is served as written
  bool signV1 = false;                // with signKeyFile: each file's own signature as well
};

// httplib's server, plain or over TLS, with a longer listen queue: httplib listens with a backlog
// of 5, and a fleet of agents connects by the hundred at once.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual httplib::Server& Http() = 0;
  virtual void LengthenListenQueue() = 0;
};

// The listener that the options ask for; throws std::runtime_error when the certificate or its key
// cannot be loaded.
std::unique_ptr<Listener> MakeListener(const ServerOptions& options);

class DevServer {
 public:
  // Opens the requests and transfers files for appending, loads the certificate and reads the
  // signing key; throws
  // std::runtime_error when it cannot.
  explicit DevServer(ServerOptions options);
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds and listens on the configured address; the port actually bound, or the failure's text.
  std::expected<int, std::string> Bind();

  // Serves until Stop(); false when the accept loop failed on its own.
  bool Serve();

  // Ends Serve and cuts delayed answers and throttled downloads short. Thread-safe; may be called
  // before Serve has started.
  void Stop();

  // One line on standard output, flushed at once, never interleaved with another.
  static void PrintLine(const std::string& line);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  int answer(const httplib::Request& req, httplib::Response& res);
  int send(httplib::Response& res, Reply reply);
  void record(const httplib::Request& req);

  ServerOptions options_;
  std::optional<Signer> signer_;
  JsonLinesFile requests_;
  JsonLinesFile transfers_;
  StopFlag stop_;
  FileDownloads downloads_{transfers_, stop_};
  std::atomic<int> connectionsWaiting_{0};  // accepted, not yet taken by a worker
  std::unique_ptr<Listener> listener_;
  httplib::Server& server_;  // the listener's
  std::mutex serveMutex_;
  bool serveDone_ = false;
};

}  // namespace morva::devserver
