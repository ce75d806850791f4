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
#include "support/local_server.hpp"
#include "support/test_support.hpp"
#include "utils/httpUtil.hpp"

namespace morva::test {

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
