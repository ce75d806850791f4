#include "softwareControl/Commond.hpp"

#include <fmt/format.h>

#include <exception>

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "utils/stringUtil.hpp"

namespace morva::softwareControl {
namespace {

constexpr std::string_view kShell = "/bin/sh";

void reportFault(const std::string& cmdLine, const char* what) noexcept {
  // The net must not become a new source of faults: if even the report cannot be built, drop it.
  try {
    log::Error(fmt::format("FATAL!{} panicked: {}, Stack:\n{}", base::EscapeForLog(cmdLine), base::EscapeForLog(what),
                           log::FatalStackText(1)));
  } catch (...) {
  }
}

std::expected<void, std::string> commandBody(const std::string& cmdStr) {
  ChildSpec child;
  child.argv = {std::string(kShell), "-c", cmdStr};
  auto result = RunChild(child);
  std::string failure;
  if (!result) {
    failure = result.error();
  } else if (!result->Succeeded()) {
    failure = WaitStatusText(result->waitStatus);
  } else {
    return {};
  }
  log::Error(base::EscapeForLog(failure));
  log::Error(base::EscapeForLog(cmdStr));
  return std::unexpected(failure);
}

}  // namespace

namespace detail {

std::expected<void, std::string> RunGuarded(const std::string& cmdLine,
                                            const std::function<std::expected<void, std::string>()>& body) {
  try {
    return body();
  } catch (const std::exception& fault) {
    reportFault(cmdLine, fault.what());
  } catch (...) {
    reportFault(cmdLine, "unknown exception");
  }
  return {};
}

}  // namespace detail

std::expected<void, std::string> Command(const std::string& cmdStr) {
  return detail::RunGuarded(cmdStr, [&] { return commandBody(cmdStr); });
}

std::string CommandGetResult(const std::string& cli, const std::vector<std::string>& shell) {
  ChildSpec child;
  child.argv = {shell.empty() ? std::string(kShell) : shell.front(), "-c", cli};
  child.out = ChildStream::Capture;
  child.err = ChildStream::Capture;
  auto result = RunChild(child);
  if (!result) {
    // The shell never ran, so its error stream is empty.
    log::Error("命令执行错误: ");
    return {};
  }
  if (!result->Succeeded()) {
    log::Error("命令执行错误: " + base::EscapeForLog(result->err));
    return {};
  }
  return std::move(result->out);
}

std::expected<std::string, std::string> RunCommand(const std::string& cmd) { return RunCommand(cmd, {}); }

std::expected<std::string, std::string> RunCommand(const std::string& cmd, const ChildEnv& env) {
  log::Info("shell: " + cmd);
  return runInLinux(cmd, env);
}

std::expected<std::string, std::string> runInLinux(const std::string& cmd) { return runInLinux(cmd, {}); }

std::expected<std::string, std::string> runInLinux(const std::string& cmd, const ChildEnv& env) {
  log::Info("Running Linux cmd: " + cmd);
  ChildSpec child;
  child.argv = {std::string(kShell), "-c", cmd};
  child.extraEnv = env;
  child.out = ChildStream::Capture;  // the error stream is not wanted here
  auto result = RunChild(child);
  if (!result) return std::unexpected(result.error());
  if (!result->Succeeded()) return std::unexpected(WaitStatusText(result->waitStatus));
  return utils::TrimSpace(result->out);
}

}  // namespace morva::softwareControl
