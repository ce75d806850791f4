#pragma once
// Debian's tinyproxy as a forward proxy for the tests, in the foreground on a free loopback port
// with a configuration of the test's own: it lets 127.0.0.1 in, tunnels CONNECT to the given ports
// only, and opens its onward connections from 127.0.0.2, so that a server behind it tells proxied
// requests (from 127.0.0.2) from direct ones (from 127.0.0.1). Its log names every request it took.
//
//   TinyProxy proxy(dir.path(), {server.Port()});
//   env["http_proxy"] = proxy.Url();
//   proxy.RequestLines();   // {"GET http://127.0.0.1:8080/api/x HTTP/1.1", "CONNECT 127.0.0.1:8443 HTTP/1.1"}
//
// The constructor throws std::runtime_error when the proxy does not come up in time.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/local_server.hpp"
#include "support/test_support.hpp"

namespace morva::test {

class TinyProxy {
 public:
  static constexpr const char* kOnwardAddress = "127.0.0.2";

  TinyProxy(const std::filesystem::path& dir, const std::vector<int>& connectPorts)
      : port_(FreePort()), log_(dir / "tinyproxy.log") {
    const auto config = dir / "tinyproxy.conf";
    std::string text = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nBind " + kOnwardAddress +
                       "\nAllow 127.0.0.1\nTimeout 60\nMaxClients 100\nLogLevel Info\nLogFile \"" + log_.string() +
                       "\"\n";
    // Its own default allows CONNECT to the HTTPS port 443 only.
    for (int port : connectPorts) text += "ConnectPort " + std::to_string(port) + "\n";
    WriteFile(config, text);
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config.string()}, dir);
    if (!WaitUntil([&] { return log().find("Accepting connections") != std::string::npos; }, std::chrono::seconds(15)))
      throw std::runtime_error("tinyproxy did not start (is Debian's tinyproxy-bin installed?): " + process_->err() +
                               log());
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request line of every request it has taken so far, in order.
  std::vector<std::string> RequestLines() const {
    static constexpr std::string_view kMark = "]: Request (file descriptor ";
    std::vector<std::string> lines;
    for (const auto& line : Lines(log())) {
      auto mark = line.find(kMark);
      if (mark == std::string::npos) continue;
      auto start = line.find("): ", mark + kMark.size());
      if (start != std::string::npos) lines.push_back(line.substr(start + 3));
    }
    return lines;
  }

 private:
  std::string log() const { return std::filesystem::exists(log_) ? ReadFile(log_) : std::string(); }

  int port_;
  std::filesystem::path log_;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace morva::test
