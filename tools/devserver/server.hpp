#pragma once
// The reference management server: answers the agent's requests from a scenario directory, serves
// the files under DIR/files, and records every request it receives.
#include <httplib.h>

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace morva::devserver {

struct ServerOptions {
  std::filesystem::path scenarioDir;
  std::string host = "127.0.0.1";
  int port = 0;                        // 0 picks a free port
  std::filesystem::path requestsFile;  // empty: requests are not recorded
};

class DevServer {
 public:
  // Opens the requests file for appending; throws std::runtime_error when it cannot.
  explicit DevServer(ServerOptions options);
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds and listens on the configured address; the port actually bound, or the failure's text.
  std::expected<int, std::string> Bind();

  // Serves until Stop(); false when the accept loop failed on its own.
  bool Serve();

  // Ends Serve and cuts delayed answers short. Thread-safe; may be called before Serve has started.
  void Stop();

  // One line on standard output, flushed at once, never interleaved with another.
  static void PrintLine(const std::string& line);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req);
  void pause(std::chrono::milliseconds delay);

  ServerOptions options_;
  httplib::Server server_;
  std::mutex requestsMutex_;
  std::ofstream requests_;
  std::mutex stopMutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  bool serveDone_ = false;
};

}  // namespace morva::devserver
