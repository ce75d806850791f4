#include "softwareControl/monitorProgram/telegraf.hpp"

#include <atomic>
#include <expected>
#include <optional>
#include <thread>
#include <utility>

#include "base/utf8.hpp"
#include "file_do/file.hpp"
#include "file_do/init.hpp"
#include "file_do/status.hpp"
#include "log/log.hpp"
#include "softwareControl/Commond.hpp"
#include "softwareControl/monitorProgram/collectorStarts.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "utils/json.hpp"
#include "utils/pacing.hpp"

namespace morva::softwareControl {

namespace {

std::atomic<bool> gInited{false};  // what IsinitedTelegraf answers
std::atomic<std::chrono::milliseconds> gStartReturnWait{kStartReturnWait};

constexpr const char* kReadFailed = "telegraf.json 读取不成功";
constexpr const char* kConfigFile = "/telegraf/telegraf.conf";

std::string settingsPath() { return file_do::Settings().Con.ProgramPath + "conf/telegraf.json"; }
std::string templatePath() { return file_do::Settings().InstallPath + "/telegraf/telegrafinit.conf"; }

// Detached: why, with the agent's other threads, at the top of main/startup.cpp.
void launchOnThread(std::function<void()> task) { std::thread(std::move(task)).detach(); }

StartTaskLauncher& currentLauncher() {
  static StartTaskLauncher launcher;
  return launcher;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The settings file as a JSON object, or why it is none: the read failure, or what the content is.
std::expected<utils::JsonMap, std::string> readSettingsObject(const std::string& text) {
  if (auto object = utils::ParseJsonObject(text)) return std::move(*object);
  auto first = utils::DecodeFirstJson(text);
  if (!first) return std::unexpected(first.error());
  if (!utils::ParseJson(text)) return std::unexpected(std::string("invalid character after top-level value"));
  return std::unexpected("cannot decode a JSON " + std::string(first->type_name()) + " into an object");
}

std::expected<utils::JsonMap, std::string> readSettings() {
  auto text = file_do::GetJson(settingsPath());
  if (!text) return std::unexpected(text.error());
  return readSettingsObject(*text);
}

// For the stop and start: content that is no JSON object counts as an object without members, so
// neither command is found.
std::optional<utils::JsonMap> readCommands() {
  auto text = file_do::GetJson(settingsPath());
  if (!text) {
    log::Error(kReadFailed + text.error());
    return std::nullopt;
  }
  return utils::ParseJsonObject(*text).value_or(utils::JsonMap{});
}

// A member that holds a text; absent, null and any other type give none.
std::optional<std::string> textMember(const utils::JsonMap& object, const std::string& key) {
  auto text = utils::TextMember(object, key);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string gatewayInUse() { return file_do::Live().PathInfluxDB.Get(); }

// Runs the start command on a start task; false when no task could be launched. The slot is free
// again once the command returns, however it ends, or at once when the launch fails.
bool launchStart(std::string line, StartTicket ticket) {
  // Command has its own safety net; the outer one only keeps a fault in the task from ending the
  // process, since nobody waits for the task.
  auto task = [line = std::move(line), ticket] {
    try {
      (void)Command(line);
    } catch (...) {
    }
    CollectorStarts().Returned(ticket);
  };
  try {
    if (StartTaskLauncher& launcher = currentLauncher()) {
      launcher(std::move(task));
    } else {
      launchOnThread(std::move(task));
    }
  } catch (...) {
    CollectorStarts().Returned(ticket);
    return false;
  }
  CollectorStarts().Launched(ticket);
  return true;
}

// Another start beside a command that never returns would hold one more thread (and maybe one more
// collector) at every pass; an entry at every pass would flood the log at a short SleepTime, so
// the first hold-back of each start is logged and the state file shows the rest.
void holdBackStart() {
  if (CollectorStarts().FirstHoldBack())
    log::Info("Telegraf start held back: the previous start command is still running; no other start until it returns");
  file_do::Status().CollectorState("previous start still running, gateway " + gatewayInUse());
}

// A start command that keeps the collector in the foreground returns once the stop has ended that
// collector, which may take the collector a moment.
void awaitPreviousStart() {
  auto wait = gStartReturnWait.load();
  if (CollectorStarts().AwaitReturn(wait)) return;
  log::Warn("the previous Telegraf start command is still running " + utils::SecondsText(wait) +
            " after the stop: no new start until it returns, and a collector it runs keeps its configuration");
}

std::expected<std::string, std::string> requiredText(const utils::JsonMap& object, const std::string& key) {
  auto text = utils::TextMember(object, key);
  if (!text) return std::unexpected("the key \"" + key + "\" is missing or does not hold a JSON string");
  return std::move(*text);
}

}  // namespace

std::string renderTelegrafConf(std::string text, const std::string& hostname, const std::string& pathInfluxDB,
                               const std::string& interval, const std::string& resourceType) {
  text = replaceAll(std::move(text), "${hostname}", hostname);
  text = replaceAll(std::move(text), "${serverUrl}", "udp://" + pathInfluxDB);
  text = replaceAll(std::move(text), "${interval}", interval);
  return replaceAll(std::move(text), "${resource_type}", resourceType);
}

void SetStartTaskLauncherForTest(StartTaskLauncher launcher) { currentLauncher() = std::move(launcher); }

bool IsinitedTelegraf() { return gInited; }

void ClearTelegrafInited() { gInited = false; }

void SetTelegrafInitedForTest(bool inited) { gInited = inited; }

void SetStartReturnWaitForTest(std::chrono::milliseconds wait) { gStartReturnWait = wait; }

void InitTelegraf() {
  StopTelegraf();
  changeTelegrafConf();
  awaitPreviousStart();
  StartTelegraf();
  gInited = true;
}

void StopTelegraf() {
  auto settings = readCommands();
  if (!settings) return;
  auto command = textMember(*settings, "endCommand");
  if (!command) return;
  if (auto stopped = Command(*command); !stopped)
    log::Error("停止Telegraf异常：" + base::EscapeForLog(stopped.error()));
  log::Info("停止Telegraf完成，命令：" + base::EscapeForLog(*command));
}

void changeTelegrafConf() {
  // Read without GetFile, which cannot tell an empty template from a missing one; the failure is
  // logged as GetFile would.
  auto templ = file_do::GetJson(templatePath());
  if (!templ) {
    log::Error(templ.error());
    return;
  }
  auto settings = readSettings();
  if (!settings) {
    log::Error(kReadFailed + settings.error());
    return;
  }
  std::string values[3];
  const char* keys[3] = {"PathInfluxDB", "ReportInterval", "ClientUsedType"};
  for (int i = 0; i < 3; ++i) {
    auto value = requiredText(*settings, keys[i]);
    if (!value) {
      log::Error(kReadFailed + value.error());
      return;
    }
    values[i] = std::move(*value);
  }
  std::string config = renderTelegrafConf(std::move(*templ), GetUniqIdentify(), values[0], values[1], values[2]);
  const std::string& installPath = file_do::Settings().InstallPath;
  log::Info("telegraf保存地址:" + installPath + kConfigFile + ".");
  file_do::SaveFile(installPath + kConfigFile, config);
}

void StartTelegraf() {
  auto settings = readCommands();
  if (!settings) return;
  log::Info("commodJson: \n " + utils::LogValueText(*settings));
  auto command = textMember(*settings, "startCommand");
  if (!command) {
    file_do::Status().CollectorState("no start command");
    return;
  }
  auto ticket = CollectorStarts().Claim();
  if (!ticket) {
    holdBackStart();
    return;
  }
  std::string line = replaceAll(std::move(*command), "${installpath}", file_do::Settings().InstallPath);
  if (!launchStart(std::move(line), *ticket)) {
    log::Error("Telegraf 启动异常!");
    file_do::Status().CollectorState("start failed");
    return;
  }
  log::Info("正在启动  Telegraf!");
  file_do::Status().CollectorState("start launched, gateway " + gatewayInUse());
}

void ChangeTelegrafJson() {
  auto settings = readSettings();
  if (!settings) {
    log::Error(kReadFailed + settings.error());
    return;
  }
  (*settings)["PathInfluxDB"] = file_do::Live().PathInfluxDB.Get();
  (*settings)["hostname"] = GetUniqIdentify();
  file_do::SaveJson(settingsPath(), utils::Json(*settings));
  log::Info(utils::LogValueText(*settings));
}

}  // namespace morva::softwareControl
