#pragma once
// A temporary world for running the agent binary: <root>/morva is the program directory (its
// working directory, with conf/ from packaging/conf), <root>/bin holds stub programs that come first
// on PATH (systemctl by default, which records its arguments in <root>/systemctl.log), so the agent
// never touches this machine's services.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace morva::test {

class AgentSandbox {
 public:
  AgentSandbox();

  const std::filesystem::path& root() const { return root_.path(); }
  const std::filesystem::path& program() const { return program_; }
  std::filesystem::path bin() const { return root_ / "bin"; }

  // Writes <bin>/name as an executable shell script with this body (after "#!/bin/sh").
  void addStub(const std::string& name, const std::string& body) const;

  // Sets a key of conf/init.json (kept as JSON text).
  void setInit(const std::string& key, const std::string& jsonValue) const;

  // The lines that the stub systemctl recorded, one call a line.
  std::vector<std::string> systemctlCalls() const;

  // PATH with the stub directory first, plus `extra`.
  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra = {}) const;

  // Runs the agent to its end (or kills it at the deadline).
  ProcessResult run(const std::vector<std::string>& args, std::chrono::milliseconds deadline,
                    const std::map<std::string, std::string>& extraEnv = {}) const;

  // Starts the agent beside the test.
  std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& args = {},
                                           const std::map<std::string, std::string>& extraEnv = {}) const;

 private:
  TempDir root_;
  std::filesystem::path program_;
};

}  // namespace morva::test
