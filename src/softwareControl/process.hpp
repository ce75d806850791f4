#pragma once
// Child processes for the command runner: started with posix_spawn from an explicit argv, waited for,
// and with their output streams either thrown away or collected.
//
// Thread-safe: every call owns its child and descriptors. All descriptors the agent opens here are
// close-on-exec, and a child keeps only its three standard streams, so children started at the same
// time from other threads never hold each other's pipes open.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace morva::softwareControl {

// Where a child's standard output or error goes.
enum class ChildStream { Null, Capture };

// Variables set for the child only, over the ones it inherits ("NAME", "value").
using ChildEnv = std::vector<std::pair<std::string, std::string>>;

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path; PATH is not searched
  ChildEnv extraEnv;
  ChildStream out = ChildStream::Null;
  ChildStream err = ChildStream::Null;
};

struct ChildResult {
  int waitStatus = 0;  // as waitpid() reports it
  std::string out;     // collected standard output (Capture only)
  std::string err;     // collected standard error (Capture only)

  bool Succeeded() const;  // exited with status 0
};

// Starts the child with stdin from /dev/null and the agent's environment and working directory,
// reads the captured streams to their end, and waits for the child without a time limit.
// Fails only when the child cannot be started or waited for, e.g.
// "fork/exec /bin/nosuch: no such file or directory"; a non-zero exit is a result, not a failure.
std::expected<ChildResult, std::string> RunChild(const ChildSpec& request);

// The failure text of a wait status: "exit status 3", "signal: killed",
// "signal: segmentation fault (core dumped)".
std::string WaitStatusText(int waitStatus);

}  // namespace morva::softwareControl
