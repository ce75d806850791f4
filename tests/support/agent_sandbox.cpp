/*
 * Prepares a program directory on disk and launches the agent binary in it. The constructor lays
 * down the configuration files and the stub systemctl, and addStub and setInit then change files
 * there, not a running process. Both run and start build the same command line and environment.
 */
#include "support/agent_sandbox.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace morva::test {

AgentSandbox::AgentSandbox() : program_(root_ / "morva") {
  std::filesystem::create_directories(program_ / "conf");
  for (const char* name : {"app.conf", "init.json", "telegraf.json", "programs.json"})
    std::filesystem::copy_file(std::filesystem::path(MORVA_SOURCE_DIR) / "packaging/conf" / name, program_ / "conf" / name);
  // "$*" joins the arguments with spaces and ">>" appends, so `systemctl restart morva` adds the
  // line "restart morva".
  addStub("systemctl", "echo \"$*\" >> \"" + (root_ / "systemctl.log").string() + "\"");
}

void AgentSandbox::addStub(const std::string& name, const std::string& body) const {
  auto path = bin() / name;
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

void AgentSandbox::setInit(const std::string& key, const std::string& jsonValue) const {
  auto file = program_ / "conf/init.json";
  auto init = nlohmann::json::parse(ReadFile(file));
  // The value must be valid JSON: a string needs its own quotes, as in "\"SN\"", since a bare SN
  // makes parse throw before the file is rewritten.
  init[key] = nlohmann::json::parse(jsonValue);
  WriteFile(file, init.dump(1, '\t'));
}

std::vector<std::string> AgentSandbox::systemctlCalls() const { return Lines(ReadFile(root_ / "systemctl.log")); }

std::map<std::string, std::string> AgentSandbox::environment(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env = extra;
  const char* path = std::getenv("PATH");
  // Set after the copy of `extra`, so a PATH given there is overwritten and the stubs keep
  // precedence.
  env["PATH"] = bin().string() + ":" + (path ? path : "/usr/bin:/bin");
  // Proxy variables become empty unless `extra` sets them, so a test can still choose its own
  // proxy.
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (!env.contains(proxy)) env[proxy] = "";
  return env;
}

ProcessResult AgentSandbox::run(const std::vector<std::string>& args, std::chrono::milliseconds deadline,
                                const std::map<std::string, std::string>& extraEnv) const {
  std::vector<std::string> argv{MORVA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, program_, deadline, environment(extraEnv));
}

std::unique_ptr<BackgroundProcess> AgentSandbox::start(const std::vector<std::string>& args,
                                                       const std::map<std::string, std::string>& extraEnv) const {
  std::vector<std::string> argv{MORVA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<BackgroundProcess>(argv, program_, environment(extraEnv));
}

}  // namespace morva::test
