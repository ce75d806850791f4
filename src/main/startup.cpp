// The agent's threads, and why some of them are detached:
//
// - The main task runs the distribution poll loop; AgentTasks owns the four tasks beside it
//   (std::jthread). The agent never stops any of them: the process ends without a shutdown.
//   Each loop still takes a stop token, so that a test can end it.
// - When a failure escapes the main task, AgentTasks detaches its four tasks rather than joining
//   them, so that the Error entry and the end of the process never wait for a task that is in
//   the middle of a request.
// - Each self-service connection is served on a detached thread (ConcurrentServer,
//   selfServiceManage/connections.cpp): the web server's accepting loop hands a socket over and
//   goes on; the thread holds the server by shared ownership, and Shutdown ends it by shutting
//   its socket down, so nobody needs to join it.
// - Each collector start command runs on a detached thread (launchOnThread in
//   softwareControl/monitorProgram/telegraf.cpp): the command may take long or never return (a
//   collector run in the foreground), and the gateway loop must not wait for it; the thread
//   touches none of the agent's state but the start slot it frees when the command returns, and
//   no other start is launched until then (monitorProgram/collectorStarts.hpp).
// - The log's old-file clean-up runs on a thread of its own (log::FileCleanupWorker in
//   log/daily_file_sink), which start-up owns for the run and which is joined: no thread that
//   writes an entry waits for files to be removed.
#include "main/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/uniqueFd.hpp"
#include "base/utf8.hpp"
#include "file_do/downloadDir.hpp"
#include "file_do/file.hpp"
#include "file_do/init.hpp"
#include "file_do/outbox.hpp"
#include "file_do/status.hpp"
#include "file_do/upgradeStore.hpp"
#include "log/daily_file_sink.hpp"
#include "log/log.hpp"
#include "main/statusCommand.hpp"
#include "selfServiceManage/httpRest.hpp"
#include "selfServiceManage/listenUDP.hpp"
#include "selfServiceManage/serverAllow.hpp"
#include "softwareControl/appOta/pollLoop.hpp"
#include "softwareControl/appOta/rollback.hpp"
#include "softwareControl/appOta/trust.hpp"
#include "softwareControl/interacServerAdd.hpp"
#include "softwareControl/monitorProgram/clientInfo.hpp"
#include "softwareControl/monitorProgram/launcher.hpp"
#include "softwareControl/monitorProgram/telegraf.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "utils/clocks.hpp"
#include "utils/httpUtil.hpp"

namespace morva::app {

#ifndef MORVA_VERSION
#error "MORVA_VERSION comes from the build (CMakeLists.txt)"
#endif

const char* const version = "\n    ******** MORVA version " MORVA_VERSION
                            " ********\n    * 软件分发\n    * 硬件信息采集\n    * 配置监控\n"
                            "    ************************************\n";

const char* const usageText =
    "ZKTelvaro Client, The plugin-driven server agent for collecting and reporting metrics.\n\n"
    "Usage:\n\n  main [commands|flags]\n\nThe commands & flags are:\n\n"
    "  version             print the version to stdout\n\nExamples:\n\n"
    "  # get the version:\n  main version\n";

namespace {

[[noreturn]] void usageExit(int rc) {
  base::PrintLine(usageText);
  std::exit(rc);
}

// "log_console" as a boolean literal; anything that is not one turns the console off.
bool consoleFlag(const std::string& text) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == on) return true;
  return false;
}

// The top-level failure handler: one Error entry with the failure and the stack, then an orderly
// end with status 0.
int reportFatal(const std::string& what) {
  log::Error("FATAL! panicked: " + base::EscapeForLog(what) + ", Stack:\n" + log::FatalStackText(1));
  return 0;
}

using TaskBody = std::function<void(std::stop_token)>;

// Starts a task that runs beside the main task until a stop is requested through its thread. A
// failure that escapes it ends that task only, with one Error entry; it never reaches the main
// task's handler.
std::jthread startTask(const char* name, TaskBody body) {
  return std::jthread([name, body = std::move(body)](std::stop_token stop) {
    try {
      body(stop);
    } catch (const std::exception& e) {
      log::Error(std::string("FATAL! task ") + name + " panicked: " + base::EscapeForLog(e.what()));
    } catch (...) {
      log::Error(std::string("FATAL! task ") + name + " panicked: unknown failure");
    }
  });
}

// The directory that the "status" command moved into to find the settings files, or "".
std::string& statusProgramDirectory() {
  static std::string dir;
  return dir;
}

// Whether the settings files could be read for the "status" command; its exit status says so.
bool& statusSettingsReadable() {
  static bool readable = true;
  return readable;
}

// The exit status of the "status" command: unknown until it has answered (a failure that ends it
// early leaves that).
int& statusExitStatus() {
  static int status = kStatusUnknown;
  return status;
}

bool& statusCommandAsked() {
  static bool asked = false;
  return asked;
}

bool isStatusCommand(const std::vector<std::string>& positional) {
  return !positional.empty() && positional[0] == "status";
}

// The settings, read as for every run. The "status" command reports a faulty settings file as the
// other commands do and then still shows the state, which it reads without them.
void loadSettings(bool forStatus) {
  if (!forStatus) {
    file_do::InstallSettings(file_do::InitConfig());
    return;
  }
  try {
    file_do::InstallSettings(file_do::InitConfig());
  } catch (const file_do::StartupFault& fault) {
    statusSettingsReadable() = false;
    reportFatal(fault.what());
  }
}

// The allow-list's entries for the state file, an entry that names no sender marked as such.
std::vector<std::string> udpAllowForStatus(const std::string& list) {
  std::vector<std::string> rejected;
  (void)selfServiceManage::AllowedSenders::Parse(list, &rejected);
  std::vector<std::string> entries = selfServiceManage::AllowedSenders::EntriesOf(list);
  for (auto& entry : entries)
    if (std::ranges::find(rejected, entry) != rejected.end()) entry += " (no address: matches no sender)";
  return entries;
}

// The lock that tells a running agent, taken before the log is set up: none when it could not be
// taken for another reason than a second agent, which the state file's opening then logs (the
// agent runs on as before). A second agent in the same program directory would run beside the
// first, polling, installing and writing the same files: the failure is the one line that ends
// it, written to standard error and not to the log that the first one writes.
std::expected<std::optional<base::UniqueFd>, std::string> lockProgramDirectory() {
  const std::string& programPath = file_do::Settings().Con.ProgramPath;
  auto lock = file_do::TakeAgentLock(programPath);
  if (lock) return std::move(*lock);
  if (!lock.error().heldByAnother) return std::nullopt;
  const file_do::StatusReading reading = file_do::ReadStatus(programPath);
  std::string pid;
  if (reading.state) {
    auto found = reading.state->find("pid");
    if (found != reading.state->end() && found->second.is_number())
      pid = "pid " + utils::ValueText(found->second) + ", ";
  }
  return std::unexpected("morva: another agent runs in this program directory (" + pid + "holding " + programPath +
                         std::string(file_do::kAgentLockFile) + "): this one ends; `morva status` shows what it does");
}

// The packages of conf/programs.json, which the state file keeps whatever their number; without a
// list that can be read, none is dropped from it at start.
file_do::IsRecordedPackage recordedPackages() {
  try {
    auto list = softwareControl::getMyProgramList();
    if (!list) return {};
    return [names = std::move(*list)](const std::string& name) { return names.contains(name); };
  } catch (const std::exception&) {
    return {};
  }
}

// The state file of this run, before the start-up steps so that they can report to it, with the
// lock taken at start; without it the board tries again, and a failure is logged and leaves the
// agent without a state file; it runs on.
void openStatusBoard(std::optional<base::UniqueFd> lock) {
  const auto& settings = file_do::Settings();
  file_do::StatusBoard& board = file_do::Status();
  // The keys file is read here, at start: an unusable one is reported before anything else runs.
  const std::vector<std::string> signingKeys =
      softwareControl::SigningKeysText(softwareControl::CurrentDistributionKeys());
  board.Static(MORVA_VERSION, static_cast<long>(::getpid()), file_do::Live().ServerAddress.Get(),
               udpAllowForStatus(settings.Con.UdpAllow), signingKeys);
  if (lock) {
    board.Open(settings.Con.ProgramPath, std::move(*lock), recordedPackages());
  } else {
    (void)board.Open(settings.Con.ProgramPath, std::chrono::seconds(1), recordedPackages());
  }
}

// The directories whose files the agent rewrites: temporary files that a killed agent left there
// go before anything is written again. (Partial downloads that nobody resumed for a week go after
// the first answered poll: softwareControl/appOta/staleParts.hpp.)
// The download directory is cleaned only where another user could not have moved a directory of
// its path elsewhere: root's removals there must land in root's own directory.
void removeStaleTemporaries() {
  const auto& settings = file_do::Settings();
  std::set<std::string> dirs{"conf",
                             settings.Con.ProgramPath + "conf",
                             settings.Con.ProgramPath + "run",
                             settings.Con.ProgramPath + std::string(file_do::kOutboxDir),
                             settings.InstallPath + "/telegraf",
                             settings.InstallPath + "/client-helper"};
  if (!settings.DownloadPath.empty() && !file_do::DownloadDirectoryProblem(settings.DownloadPath))
    dirs.insert(settings.DownloadPath);
  for (const auto& dir : dirs) file_do::RemoveStaleTemporaries(dir);
}

// The start-up steps, in order, on the main task before any other task exists.
void runStartupSteps() {
  removeStaleTemporaries();
  softwareControl::WatchOwnUpgradeAtStart();
  softwareControl::CheckUniqueId();
  softwareControl::ChangeCpuArch();
  softwareControl::InitHostname();
  // With pollJitter the report goes with the first poll, which the splay spreads over the fleet.
  // After its own upgrade the agent reports and polls at once: the guard of the upgrade waits for both.
  const int jitter = file_do::UpgradeWatch().Watched() ? 0 : file_do::PollJitterPercent();
  softwareControl::ReportClientInfo(softwareControl::StartupReportTimingFor(jitter));
  softwareControl::InitTelegraf();
  softwareControl::FinishRollbackAtStart();
}

// The senders of the INI key "udpAllow"; entries that name no address or range are reported here
// and let nobody in.
selfServiceManage::AllowedSenders udpSendersOf(const std::string& list) {
  std::vector<std::string> rejected;
  auto senders = selfServiceManage::AllowedSenders::Parse(list, &rejected);
  for (const auto& entry : rejected) log::Error("udpAllow: \"" + entry + "\" is no address or address range");
  return senders;
}

// The entries of the INI key "serverAllow" that admit nothing, and those that admit what any local
// user may answer, reported once at start.
void reportUnusableServerAllow(const std::string& list) {
  std::vector<std::string> rejected;
  (void)selfServiceManage::ServerAllow::Parse(list, &rejected);
  for (const auto& entry : rejected)
    log::Error("serverAllow: \"" + base::EscapeForLog(entry) + "\" is no address, host or host pattern");
  for (const auto& entry : selfServiceManage::ServerAllow::OpenToLocalUsers(list))
    log::Warn("serverAllow: \"" + base::EscapeForLog(entry) +
              "\" lets every local user move the agent to a server of their own (any port of this machine); name "
              "the port");
}

// The web server's bound on connections served at once: "httpmaxconn" when it is a positive number.
selfServiceManage::ConnectionLimits webLimitsOf(const file_do::Config& config) {
  selfServiceManage::ConnectionLimits limits;
  if (config.HttpMaxConn > 0) limits.maxConnections = static_cast<std::size_t>(config.HttpMaxConn);
  return limits;
}

// The tasks beside the main task, owned by the main task. An orderly end stops them and waits for
// them; a failure escaping the main task leaves them running, so that its Error entry and the end
// of the process never wait for a task in the middle of a request.
class AgentTasks {
 public:
  AgentTasks() = default;
  AgentTasks(const AgentTasks&) = delete;
  AgentTasks& operator=(const AgentTasks&) = delete;
  ~AgentTasks() {
    if (std::uncaught_exceptions() == 0) return;  // the threads' own destructors stop and join them
    for (auto& task : tasks_) task.detach();
  }

  void Start(const char* name, TaskBody body) { tasks_.push_back(startTask(name, std::move(body))); }

 private:
  std::vector<std::jthread> tasks_;
};

// The four tasks beside the main task. The agent never stops them itself: the process ends without
// a shutdown, and the threads go with it.
void startTasks(AgentTasks& tasks) {
  const long long udpPort = file_do::Settings().Con.UdpPort;
  selfServiceManage::AllowedSenders udpSenders = udpSendersOf(file_do::Settings().Con.UdpAllow);
  reportUnusableServerAllow(file_do::Settings().Con.ServerAllow);
  tasks.Start("TelegrafProgram", [](std::stop_token stop) { softwareControl::TelegrafProgram(stop); });
  tasks.Start("Start", [limits = webLimitsOf(file_do::Settings().Con)](std::stop_token stop) {
    selfServiceManage::Start(stop, limits);
  });
  tasks.Start("ListenTOUdpForUpgrade", [udpPort, udpSenders](std::stop_token stop) {
    selfServiceManage::ListenTOUdpForUpgrade(stop, udpPort, udpSenders);
  });
  tasks.Start("MonitorServerAdd", [](std::stop_token stop) { softwareControl::MonitorServerAdd(stop); });
}

int runAgent(const std::vector<std::string>& arguments) {
  ParsedOptions options = ParseOptions(arguments);
  if (options.action == ParsedOptions::Action::BadOption) {
    std::fputs((options.message + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
  if (options.action != ParsedOptions::Action::Run) usageExit(0);

  base::PrintLine(version);

  // The status command also answers from elsewhere: the packaged binary lies in its program
  // directory, where the settings files are.
  const bool status = isStatusCommand(options.positional);
  statusCommandAsked() = status;
  if (status) statusProgramDirectory() = EnterProgramDirectoryOfBinary();
  loadSettings(status);
  if (zkClientCLI(options.positional) == "OK") return status ? statusExitStatus() : 0;
  auto lock = lockProgramDirectory();
  if (!lock) {
    std::fputs((lock.error() + "\n").c_str(), stderr);
    std::fflush(stderr);
    return 0;
  }

  log::FileCleanupWorker logCleanup;  // outlives the tasks: the log's clean-up for the whole run
  InitLog();
  log::StartStackNaming();
  log::Info(std::string("version info: \n") + version);
  utils::ErrorIfClockBeforeBuild(std::chrono::system_clock::now(), utils::BuildTime());
  file_do::WarnOfSleepTimeBelowZero();
  file_do::WarnOfUnusableOptionalKeys();
  utils::SetSecureViaProxy(file_do::SecureViaProxyOf(file_do::Settings().Con.SecureViaProxy));
  openStatusBoard(std::move(*lock));
  // The reports that the server did not take before this start, and those of this start that it
  // will not take, the start-up report first.
  (void)file_do::Outbox().Open(file_do::Settings().Con.ProgramPath);

  runStartupSteps();
  AgentTasks tasks;
  startTasks(tasks);
  // The distribution poll loop is the main task's own and runs for the life of the process: its
  // token has no stop state, since nothing can ever ask the main task to stop.
  softwareControl::MonitorProgram(std::stop_token());
  return 0;
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& arguments) {
  ParsedOptions parsed;
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      parsed.action = ParsedOptions::Action::BadOption;
      parsed.message = "bad flag syntax: " + arg;
      return parsed;
    }
    name = name.substr(0, name.find('='));
    if (name == "h" || name == "help") {
      parsed.action = ParsedOptions::Action::Usage;
      return parsed;
    }
    parsed.action = ParsedOptions::Action::BadOption;
    parsed.message = "flag provided but not defined: -" + name;
    return parsed;
  }
  parsed.positional.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  return parsed;
}

std::string zkClientCLI(const std::vector<std::string>& positional) {
  if (positional.empty()) return {};
  const auto& settings = file_do::Settings();
  if (positional[0] == "config") {
    base::PrintLine(file_do::ConfigLine(settings.Con));
    base::PrintLine(file_do::Live().ServerAddress.Get());
    base::PrintLine(settings.ClientUsedType);
    return "OK";
  }
  if (positional[0] == "version") return "OK";
  if (positional[0] == "status") {
    StatusFacts facts = GatherStatusFacts(settings.Con.ProgramPath, MORVA_VERSION, statusProgramDirectory(),
                                          file_do::Live().ServerAddress.Get());
    facts.settingsReadable = statusSettingsReadable();
    std::string text = StatusText(facts);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    statusExitStatus() = StatusExitStatus(facts);
    return "OK";
  }
  return {};
}

void InitLog() {
  const file_do::Config& con = file_do::Settings().Con;
  log::LogSettings settings;
  if (!con.LogLevel.empty()) settings.LogLevel = con.LogLevel;
  settings.ZapFile = con.LogFile.empty() ? "ZKTelvaroClient" : con.LogFile;
  settings.EncodeLevel = log::kCapitalLevel;
  if (!con.LogConsole.empty()) settings.ShowConsole = consoleFlag(con.LogConsole);
  auto maxSize = file_do::LogMaxSizeOf(con.LogMaxSize);
  if (maxSize) settings.MaxTotalBytes = *maxSize;
  log::Configure(std::move(settings));
  if (!maxSize) log::Warn("log_max_size: \"" + con.LogMaxSize + "\" is no size; the log files keep to 1G together");
}

int Run(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The status command's own exit status tells a monitoring script that it could not find out.
  auto fatal = [](const std::string& what) {
    const int status = reportFatal(what);
    return statusCommandAsked() ? statusExitStatus() : status;
  };
  try {
    return runAgent(arguments);
  } catch (const std::exception& e) {
    return fatal(e.what());
  } catch (...) {
    return fatal("unknown failure");
  }
}

}  // namespace morva::app
