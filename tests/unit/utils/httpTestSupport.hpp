#pragma once
// Shared by the HTTP client and download tests: an in-process server on a free loopback port, a
// port that nothing listens on, and a file log whose entries the tests read back.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/daily_file_sink.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"
#include "utils/httpUtil.hpp"

namespace morva::test {

// Runs a cpp-httplib server on a thread for the life of the object.
class LocalServer {
 public:
  explicit LocalServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {}
  ~LocalServer() { stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& routes() { return *server_; }

  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A loopback port that was free a moment ago and on which nothing listens.
inline int DeadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot find a free port");
  ::close(fd);
  return ntohs(address.sin_port);
}

inline constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The log goes to a file of a fresh directory at debug level, no proxy from the machine's
// environment reaches the requests, and the client's limits come back after the test.
class HttpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    log::ResetForTests();
    log::Settings().ZapFile = (logDir_ / "agent").string();
    log::Settings().ShowConsole = false;
    log::Settings().EncodeLevel = std::string(log::kCapitalLevel);
    log::Settings().LogLevel = "debug";
    savedLimits_ = utils::GetHttpLimits();
  }

  void TearDown() override {
    // Kept-alive connections would hold the server's workers until their idle timeout.
    utils::CloseIdleConnections();
    server_.stop();
    for (const char* name : kProxyVariables) ::unsetenv(name);
    utils::SetHttpLimits(savedLimits_);
    log::ResetForTests();
  }

  // Messages of the entries at a level ("ERROR", "INFO", ...), in order.
  std::vector<std::string> entries(const std::string& level) const {
    auto file = log::DailyFileSink::FileNameFor(log::Settings().ZapFile + ".%Y-%m-%d.log",
                                                std::chrono::system_clock::now());
    std::vector<std::string> messages;
    for (const auto& line : Lines(ReadFile(file))) {
      if (line.find("\t" + level + "\t") == std::string::npos) continue;
      std::size_t at = 0;
      for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find('\t', at + 1);
      if (at != std::string::npos) messages.push_back(line.substr(at + 1));
    }
    return messages;
  }

  TempDir logDir_;
  LocalServer server_;
  utils::HttpLimits savedLimits_;
};

}  // namespace morva::test
