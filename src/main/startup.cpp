#include "main/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>

#include "file_do/init.hpp"
#include "log/log.hpp"
#include "selfServiceManage/httpRest.hpp"
#include "selfServiceManage/listenUDP.hpp"
#include "softwareControl/appOta/pollLoop.hpp"
#include "softwareControl/interacServerAdd.hpp"
#include "softwareControl/monitorProgram/clientInfo.hpp"
#include "softwareControl/monitorProgram/launcher.hpp"
#include "softwareControl/monitorProgram/telegraf.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"

namespace morva::app {

const char* const version =
    "\n    ******** MORVA version 3.1.0 ********\n    * 软件分发\n    * 硬件信息采集\n    * 配置监控\n"
    "    ************************************\n";

const char* const usageText =
    "ZKTelvaro Client, The plugin-driven server agent for collecting and reporting metrics.\n\n"
    "Usage:\n\n  main [commands|flags]\n\nThe commands & flags are:\n\n"
    "  version             print the version to stdout\n\nExamples:\n\n"
    "  # get the version:\n  main version\n";

namespace {

constexpr std::size_t kStackLimit = 2048;

[[noreturn]] void usageExit(int rc) {
  std::fputs(usageText, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::exit(rc);
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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
  std::string stack = log::StackText(1);
  if (stack.size() > kStackLimit) stack.resize(kStackLimit);
  log::Error("FATAL! panicked: " + what + ", Stack:\n" + stack);
  return 0;
}

// Starts a task that runs beside the main task for the life of the process. A failure that escapes
// it ends that task only, with one Error entry; it never reaches the main task's handler.
void startTask(const char* name, std::function<void()> body) {
  std::thread([name, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      log::Error(std::string("FATAL! task ") + name + " panicked: " + e.what());
    } catch (...) {
      log::Error(std::string("FATAL! task ") + name + " panicked: unknown failure");
    }
  }).detach();
}

int runAgent(const std::vector<std::string>& arguments) {
  ParsedOptions options = ParseOptions(arguments);
  if (options.action == ParsedOptions::Action::BadOption) {
    std::fputs((options.message + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
  if (options.action != ParsedOptions::Action::Run) usageExit(0);

  std::fputs(version, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);

  file_do::InitConfig();
  if (zkClientCLI(options.positional) == "OK") return 0;

  InitLog();
  log::Info(std::string("version info: \n") + version);

  softwareControl::CheckUniqueId();
  softwareControl::ChangeCpuArch();
  softwareControl::InitHostname();
  softwareControl::ReportClientInfo();
  softwareControl::InitTelegraf();

  startTask("TelegrafProgram", softwareControl::TelegrafProgram);
  startTask("Start", selfServiceManage::Start);
  const long long udpPort = file_do::Store().Con.UdpPort;
  startTask("ListenTOUdpForUpgrade", [udpPort] { selfServiceManage::ListenTOUdpForUpgrade(udpPort); });
  startTask("MonitorServerAdd", softwareControl::MonitorServerAdd);

  softwareControl::MonitorProgram();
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
  const auto& store = file_do::Store();
  if (positional[0] == "config") {
    printLine(file_do::ConfigLine(store.Con));
    printLine(store.ServerAddress());
    printLine(store.ClientUsedType);
    return "OK";
  }
  if (positional[0] == "version") return "OK";
  return {};
}

void InitLog() {
  const file_do::Config& con = file_do::Store().Con;
  log::LogSettings& settings = log::Settings();
  if (!con.LogLevel.empty()) settings.LogLevel = con.LogLevel;
  settings.ZapFile = con.LogFile.empty() ? "ZKTelvaroClient" : con.LogFile;
  settings.EncodeLevel = log::kCapitalLevel;
  if (!con.LogConsole.empty()) settings.ShowConsole = consoleFlag(con.LogConsole);
}

int Run(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return runAgent(arguments);
  } catch (const std::exception& e) {
    return reportFatal(e.what());
  } catch (...) {
    return reportFatal("unknown failure");
  }
}

}  // namespace morva::app
