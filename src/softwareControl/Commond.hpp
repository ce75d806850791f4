#pragma once
// The shell command runner: every external program the agent starts goes through here.
//
// Each call starts its own child ("/bin/sh -c <command line>", or the caller's shell for
// CommandGetResult) with the agent's environment and working directory, and blocks only the calling
// thread until the child ends, without a time limit. Safe to call from any thread: nothing is shared.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "softwareControl/process.hpp"

namespace morva::softwareControl {

// Runs cmdStr with stdin, stdout and stderr on /dev/null. Success (exit status 0) logs nothing.
// A failure ("exit status 3", "signal: killed", "fork/exec ...") is logged at Error as two lines,
// its text and then cmdStr, and returned. An exception escaping the run is logged as one FATAL
// entry and yields no failure.
std::expected<void, std::string> Command(const std::string& cmdStr);

// Runs cli through shell[0] ("/bin/sh" when shell is empty) and returns its standard output
// unchanged. On failure logs "命令执行错误: " with the child's error stream and returns "".
std::string CommandGetResult(const std::string& cli, const std::vector<std::string>& shell = {});

// Logs "shell: <cmd>" at Info and runs it through runInLinux.
std::expected<std::string, std::string> RunCommand(const std::string& cmd);

// Logs "Running Linux cmd: <cmd>" at Info, runs "/bin/sh -c cmd" once with stdout collected and
// stderr discarded, and returns the output trimmed of surrounding white space, or the failure.
std::expected<std::string, std::string> runInLinux(const std::string& cmd);

// The same two with variables set in the child's environment only. This is how data (such as a
// process name) reaches a fixed command line without ever becoming part of the shell text.
std::expected<std::string, std::string> RunCommand(const std::string& cmd, const ChildEnv& env);
std::expected<std::string, std::string> runInLinux(const std::string& cmd, const ChildEnv& env);

namespace detail {

// The command safety net: runs body; an exception escaping it is logged at Error as
// "FATAL!<cmdLine> panicked: <what>, Stack:\n<stack, at most 2048 bytes>" and gives no failure.
std::expected<void, std::string> RunGuarded(const std::string& cmdLine,
                                            const std::function<std::expected<void, std::string>()>& body);

}  // namespace detail
}  // namespace morva::softwareControl
