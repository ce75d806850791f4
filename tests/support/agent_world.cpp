#include "support/agent_world.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "support/local_server.hpp"

namespace morva::test {

namespace {

const std::filesystem::path kPackagedConf = std::filesystem::path(MORVA_SOURCE_DIR) / "packaging/conf";

// The reference server's record in `file`, one JSON value a line.
std::vector<AgentWorld::Json> jsonLines(const std::filesystem::path& file) {
  // A line that is still being written is left for the next look.
  std::string text = ReadFile(file);
  text.erase(text.rfind('\n') + 1);
  std::vector<AgentWorld::Json> out;
  for (const auto& line : Lines(text)) out.push_back(AgentWorld::Json::parse(line));
  return out;
}

}  // namespace

AgentWorld::AgentWorld(const AgentWorldOptions& options)
    : root_(std::filesystem::canonical(dir_.path())),
      program_(root_ / "morva"),
      signKey_(options.signKey),
      signV1_(options.signV1) {
  std::filesystem::create_directories(program_ / "conf");
  std::filesystem::create_directories(scenarioDir() / "files");
  startServer();
  httpPort_ = FreePort(SOCK_STREAM);
  udpPort_ = FreePort(SOCK_DGRAM);

  writeAppConf();
  std::filesystem::copy_file(kPackagedConf / "init.json", program_ / "conf/init.json");
  setInit("ServerAddress", serverAddress());
  setInit("DownloadPath", (root_ / "downloads").string());
  WriteFile(program_ / "conf/telegraf.json",
            R"({"ClientUsedType":"desktop","PathInfluxDB":"127.0.0.1:8089","ReportInterval":"60s","hostname":""})");
  WriteFile(program_ / "conf/programs.json", "{}\n");
  WriteFile(program_ / "static/index.html", "<p>self-service</p>");
  WriteFile(program_ / "static/help/index.html", "<p>help</p>");
  WriteFile(program_ / "static/app.js", "let x = 1;");
  WriteFile(root_ / "telegraf/telegrafinit.conf", kCollectorTemplate);
  addStub("systemctl", "echo \"$*\" >> \"" + (root_ / "systemctl.log").string() + "\"");
}

AgentWorld::~AgentWorld() {
  stopAgent();
  server_->Stop();
}

void AgentWorld::startServer(const ServerCertificate& certificate, int port) {
  if (server_) server_->Stop();
  server_ = std::make_unique<DevServerProcess>(DevServerOptions{.binary = MORVA_DEVSERVER,
                                                                .scenarioDir = scenarioDir(),
                                                                .requestsFile = requestsFile(),
                                                                .transfersFile = transfersFile(),
                                                                .tlsCert = certificate.cert,
                                                                .tlsKey = certificate.key,
                                                                .signKeyFile = signKey_,
                                                                .signV1 = signV1_,
                                                                .port = port});
}

void AgentWorld::serverDown() {
  downPort_ = server_->Port();
  server_->Stop();
}

void AgentWorld::serverBack() { startServer({}, downPort_); }

void AgentWorld::serveOverTls(const ServerCertificate& certificate) {
  startServer(certificate);
  setInit("ServerAddress", serverAddress());
}

void AgentWorld::serve(const Json& scenario) const {
  auto temporary = scenarioDir() / "scenario.json.tmp";
  WriteFile(temporary, scenario.dump());
  std::filesystem::rename(temporary, scenarioDir() / "scenario.json");
}

std::filesystem::path AgentWorld::serveFile(const std::string& path, const std::string& content) const {
  auto file = scenarioDir() / "files" / std::filesystem::path(path).relative_path();
  WriteFile(file, content);
  return file;
}

std::vector<AgentWorld::Json> AgentWorld::requests() const { return jsonLines(requestsFile()); }

std::vector<AgentWorld::Json> AgentWorld::transfers() const { return jsonLines(transfersFile()); }

std::vector<AgentWorld::Json> AgentWorld::requestsTo(const std::string& path) const {
  auto all = requests();
  std::erase_if(all, [&](const Json& r) { return r["path"] != path; });
  return all;
}

void AgentWorld::writeAppConf(const std::string& lines) const {
  WriteFile(program_ / "conf/app.conf", "appname = morva\nhttpport = " + std::to_string(httpPort_) +
                                            "\nupdPort = " + std::to_string(udpPort_) + "\nversion = 3.1.0\n" + lines);
}

void AgentWorld::setInit(const std::string& key, const Json& value) const {
  Json all = init();
  all[key] = value;
  WriteFile(program_ / "conf/init.json", all.dump(1, '\t'));
}

AgentWorld::Json AgentWorld::init() const { return Json::parse(ReadFile(program_ / "conf/init.json")); }

void AgentWorld::addStub(const std::string& name, const std::string& body) const {
  auto path = bin() / name;
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> AgentWorld::systemctlCalls() const { return Lines(ReadFile(root_ / "systemctl.log")); }

std::map<std::string, std::string> AgentWorld::environment(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env = extra;
  const char* path = std::getenv("PATH");
  env["PATH"] = bin().string() + ":" + (path ? path : "/usr/bin:/bin");
  return env;
}

ProcessResult AgentWorld::run(const std::vector<std::string>& args, std::chrono::milliseconds deadline) const {
  std::vector<std::string> argv = Launched({MORVA_BINARY});
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, program_, deadline, environment());
}

BackgroundProcess& AgentWorld::startAgent(const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& extraEnv) {
  std::vector<std::string> argv = Launched({MORVA_BINARY});
  argv.insert(argv.end(), args.begin(), args.end());
  return launch(argv, extraEnv);
}

BackgroundProcess& AgentWorld::startAgentUnder(const std::vector<std::string>& launcher,
                                               const std::map<std::string, std::string>& extraEnv) {
  std::vector<std::string> argv = launcher;
  for (auto& word : Launched({MORVA_BINARY})) argv.push_back(word);
  return launch(argv, extraEnv);
}

BackgroundProcess& AgentWorld::launch(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& extraEnv) {
  stopAgent();
  agent_ = std::make_unique<BackgroundProcess>(argv, program_, environment(extraEnv));
  return *agent_;
}

void AgentWorld::stopAgent() {
  if (agent_) agent_->stop();
}

std::string AgentWorld::log() const {
  std::vector<std::filesystem::path> files;
  for (const auto& f : std::filesystem::directory_iterator(program_))
    if (f.path().filename().string().starts_with("agent.") && !f.is_symlink()) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& f : files) text += ReadFile(f);
  return text;
}

bool AgentWorld::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
  return WaitUntil(condition, limit);
}

bool AgentWorld::waitForLog(const std::string& text, std::size_t times) const {
  return waitFor([&] { return Occurrences(log(), text) >= times; });
}

bool AgentWorld::waitForRequest(const std::string& path, std::size_t times) const {
  return waitFor([&] { return requestsTo(path).size() >= times; });
}

bool AgentWorld::waitForFile(const std::filesystem::path& file, const std::string& part) const {
  return waitFor([&] { return std::filesystem::exists(file) && ReadFile(file).find(part) != std::string::npos; });
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace morva::test
