#pragma once
// The reference management server as a child process, for tests: started on a free loopback port,
// its port read from the "listening on" line, stopped with SIGTERM when the object goes away.
//
//   morva::test::DevServerProcess server({.binary = path, .scenarioDir = dir, .requestsFile = log});
//   std::string base = server.BaseUrl();   // "http://127.0.0.1:PORT", https with .tlsCert and .tlsKey
//
// The constructor throws std::runtime_error when the server does not come up in time. The object is
// not copyable; Output() may be called from any thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fdIo.hpp"
#include "base/uniqueFd.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace morva::test {

namespace process_detail {

using base::UniqueFd;

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace process_detail

struct DevServerOptions {
  std::filesystem::path binary;         // the built morva_devserver
  std::filesystem::path scenarioDir;    // holds scenario.json and files/
  std::filesystem::path requestsFile;   // empty: requests are not recorded
  std::filesystem::path transfersFile;  // empty: file answers are not recorded
  int workers = 0;                      // 0: the server's default
  std::filesystem::path tlsCert;        // with tlsKey: the server speaks HTTPS with this certificate
  std::filesystem::path tlsKey;
  std::filesystem::path signKeyFile;  // empty: the distribution list is served as written
  bool signV1 = false;                // with signKeyFile: each file's own signature as well (--sign-v1)
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free one
  std::chrono::milliseconds startTimeout{15000};
};

class DevServerProcess {
 public:
  explicit DevServerProcess(DevServerOptions options)
      : host_(options.host), scheme_(options.tlsCert.empty() ? "http" : "https") {
    std::vector<std::string> args = Launched({options.binary.string(), "--scenario", options.scenarioDir.string(),
                                              "--port", std::to_string(options.port), "--host", options.host});
    if (!options.requestsFile.empty()) {
      args.push_back("--requests");
      args.push_back(options.requestsFile.string());
    }
    if (!options.transfersFile.empty()) {
      args.push_back("--transfers");
      args.push_back(options.transfersFile.string());
    }
    if (options.workers > 0) {
      args.push_back("--workers");
      args.push_back(std::to_string(options.workers));
    }
    if (!options.tlsCert.empty())
      args.insert(args.end(), {"--tls-cert", options.tlsCert.string(), "--tls-key", options.tlsKey.string()});
    if (!options.signKeyFile.empty()) {
      args.push_back("--sign-key");
      args.push_back(options.signKeyFile.string());
      if (options.signV1) args.push_back("--sign-v1");
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("devserver: pipe failed");
    process_detail::UniqueFd readEnd(fds[0]);
    process_detail::UniqueFd writeEnd(fds[1]);
    process_detail::SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1);
    if (::posix_spawn(&pid_, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      throw std::runtime_error("devserver: cannot start " + args[0]);
    }
    writeEnd.reset();

    try {
      port_ = awaitListening(readEnd.get(), options.startTimeout);
    } catch (...) {
      Stop();
      throw;
    }
    // The server prints a line for every request; keep draining the pipe so it never blocks on it.
    reader_ = std::thread([this, fd = std::move(readEnd)] { drain(fd.get()); });
  }

  ~DevServerProcess() { Stop(); }
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string BaseUrl() const {
    std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
    return scheme_ + "://" + host + ":" + std::to_string(port_);
  }

  // Everything the server has printed so far: the "listening on" line and one line per request.
  std::string Output() const {
    std::lock_guard lock(outputMutex_);
    return output_;
  }

  // Sends SIGTERM and waits for the end (SIGKILL after ten seconds); the exit status, or -1 when the
  // server did not exit by itself. Later calls return the same status.
  int Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      pid_t done = 0;
      while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (done == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      exitStatus_ = (done > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return exitStatus_;
  }

 private:
  // Reads the first line, "listening on SCHEME://HOST:PORT", and returns PORT.
  int awaitListening(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    for (;;) {
      if (auto eol = text.find('\n'); eol != std::string::npos) {
        std::string line = text.substr(0, eol);
        {
          std::lock_guard lock(outputMutex_);
          output_ = text;
        }
        auto colon = line.rfind(':');
        if (!line.starts_with("listening on " + scheme_ + "://") || colon == std::string::npos)
          throw std::runtime_error("devserver: unexpected first line: " + line);
        return std::stoi(line.substr(colon + 1));
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("devserver: no \"listening on\" line in time");
      pollfd wait{fd, POLLIN, 0};
      int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char buffer[4096];
      ssize_t got = base::ReadSome(fd, buffer, sizeof buffer);
      if (got <= 0) throw std::runtime_error("devserver: ended before listening (see its standard error)");
      text.append(buffer, static_cast<size_t>(got));
    }
  }

  void drain(int fd) {
    char buffer[4096];
    for (;;) {
      ssize_t got = base::ReadSome(fd, buffer, sizeof buffer);
      if (got <= 0) return;
      std::lock_guard lock(outputMutex_);
      output_.append(buffer, static_cast<size_t>(got));
    }
  }

  std::string host_;
  std::string scheme_;
  pid_t pid_ = -1;
  int port_ = 0;
  int exitStatus_ = -1;
  mutable std::mutex outputMutex_;
  std::string output_;
  std::thread reader_;
};

}  // namespace morva::test
