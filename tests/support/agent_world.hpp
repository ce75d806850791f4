#pragma once
// The world every integration test runs the agent in: a temporary root with the program directory,
// stub programs first on PATH and the reference server on a free loopback port, with settings files
// that point the agent at that server and give it free ports of its own. Nothing in it uses a fixed
// port; tests wait for what they need to see (waitFor...) with a generous deadline, never a sleep.
//
//   <root>/morva/            the agent's working directory: conf/ (from packaging/conf, rewritten
//                            below) and static/ (three small pages)
//   <root>/telegraf/         the collector's template, telegrafinit.conf
//   <root>/bin/              stubs; systemctl records its arguments in <root>/systemctl.log
//   <root>/scenario/         the reference server's scenario.json and files/
//   <root>/requests.jsonl    every request the reference server received, one JSON line each
//   <root>/transfers.jsonl   every file answer of a GET it finished, one JSON line each
//
// The default settings: app.conf names the world's two ports and sends the log, at debug level, to
// <program>/agent.DATE.log only; init.json is the packaged one with ServerAddress at the reference
// server and DownloadPath at <root>/downloads; telegraf.json has no collector commands; programs.json
// is empty.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/devserver_process.hpp"
#include "support/test_certificates.hpp"
#include "support/test_support.hpp"

namespace morva::test {

// How long a test waits for something that is bound to happen.
inline constexpr std::chrono::seconds kPatience{60};

// What a world may differ in.
struct AgentWorldOptions {
  std::filesystem::path signKey;  // the reference server signs what it offers with this private key
  bool signV1 = false;            // and signs each file's statement as well, for agents before record signatures
};

class AgentWorld {
 public:
  using Json = nlohmann::json;

  static constexpr const char* kLogLines = "log_console = false\nlog_file = agent\nlog_level = debug\n";
  static constexpr const char* kCollectorTemplate =
      "[agent]\n  hostname = \"${hostname}\"\n  interval = \"${interval}\"\n"
      "[[outputs.influxdb]]\n  urls = [\"${serverUrl}\"]\n"
      "[global_tags]\n  resource_type = \"${resource_type}\"\n";

  AgentWorld() : AgentWorld(AgentWorldOptions{}) {}
  explicit AgentWorld(const AgentWorldOptions& options);
  ~AgentWorld();  // stops the agent, then the reference server
  AgentWorld(const AgentWorld&) = delete;
  AgentWorld& operator=(const AgentWorld&) = delete;

  const std::filesystem::path& root() const { return root_; }  // canonical
  const std::filesystem::path& program() const { return program_; }
  std::filesystem::path bin() const { return root_ / "bin"; }

  // --- the reference server ---
  DevServerProcess& server() { return *server_; }
  std::string serverAddress() const { return server_->BaseUrl(); }
  std::filesystem::path scenarioDir() const { return root_ / "scenario"; }
  std::filesystem::path requestsFile() const { return root_ / "requests.jsonl"; }
  std::filesystem::path transfersFile() const { return root_ / "transfers.jsonl"; }
  // Replaces the reference server with one that speaks HTTPS with this certificate, on a port of its
  // own, and points ServerAddress at it. Its records go on in the same files.
  void serveOverTls(const ServerCertificate& certificate);
  // The server goes away (nothing listens on its port), and comes back on the same port, its
  // records going on in the same files.
  void serverDown();
  void serverBack();
  // Puts scenario.json in place at once (the server reads it afresh for every request).
  void serve(const Json& scenario) const;
  // Writes a file that the server hands out at GET /path; returns where it lies.
  std::filesystem::path serveFile(const std::string& path, const std::string& content) const;
  // The requests received so far, as recorded; those of one path (without the query).
  std::vector<Json> requests() const;
  std::vector<Json> requestsTo(const std::string& path) const;
  // The file answers finished so far (path, status, offset, bytes, cut), in the order they ended.
  std::vector<Json> transfers() const;

  // --- settings ---
  int httpPort() const { return httpPort_; }
  int udpPort() const { return udpPort_; }
  // Writes conf/app.conf: the name, the version and the world's two ports, then `lines`.
  void writeAppConf(const std::string& lines = kLogLines) const;
  // Sets a key of conf/init.json; init() reads the whole file.
  void setInit(const std::string& key, const Json& value) const;
  Json init() const;

  // --- stubs ---
  // Writes <bin>/name as an executable shell script with this body (after "#!/bin/sh").
  void addStub(const std::string& name, const std::string& body) const;
  // The calls of the stub systemctl, one a line.
  std::vector<std::string> systemctlCalls() const;
  // This process's environment (no proxy: the test main has cleared them) with the stubs first on
  // PATH, plus `extra`.
  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra = {}) const;

  // --- the agent ---
  // Runs the agent to its end in the program directory; killed at the deadline.
  ProcessResult run(const std::vector<std::string>& args, std::chrono::milliseconds deadline = kPatience) const;
  // Starts the agent beside the test (replacing one started before), with environment() and `extraEnv`;
  // it runs until stopAgent() or the end of the world. startAgentUnder runs `launcher...` with the
  // agent's command line (see Launched) last.
  BackgroundProcess& startAgent(const std::vector<std::string>& args = {},
                                const std::map<std::string, std::string>& extraEnv = {});
  BackgroundProcess& startAgentUnder(const std::vector<std::string>& launcher,
                                     const std::map<std::string, std::string>& extraEnv = {});
  BackgroundProcess& agent() { return *agent_; }
  void stopAgent();
  // Everything in the agent's log files so far (<program>/agent.*), in name order.
  std::string log() const;

  // --- waiting; each returns whether the condition came to hold before the deadline ---
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience) const;
  // Until the agent's log holds `text` at least `times` times.
  bool waitForLog(const std::string& text, std::size_t times = 1) const;
  // Until the reference server has received `times` requests of this path.
  bool waitForRequest(const std::string& path, std::size_t times = 1) const;
  // Until the file exists and holds `part`.
  bool waitForFile(const std::filesystem::path& file, const std::string& part = {}) const;

 private:
  void startServer(const ServerCertificate& certificate = {}, int port = 0);
  BackgroundProcess& launch(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv);

  TempDir dir_;
  std::filesystem::path root_, program_;
  std::filesystem::path signKey_;  // the reference server signs with it, over TLS or not
  bool signV1_ = false;
  std::unique_ptr<DevServerProcess> server_;
  int httpPort_ = 0, udpPort_ = 0;
  int downPort_ = 0;  // the port of the server that went away
  std::unique_ptr<BackgroundProcess> agent_;
};

// How many times `part` stands in `text`, without overlaps.
std::size_t Occurrences(const std::string& text, const std::string& part);

}  // namespace morva::test
