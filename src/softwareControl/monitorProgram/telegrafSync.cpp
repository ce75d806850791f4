#include "softwareControl/monitorProgram/telegrafSync.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "file_do/init.hpp"
#include "file_do/status.hpp"
#include "log/log.hpp"
#include "softwareControl/monitorProgram/collectorStarts.hpp"
#include "softwareControl/monitorProgram/processProbe.hpp"
#include "softwareControl/monitorProgram/telegraf.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "utils/httpUtil.hpp"
#include "utils/json.hpp"
#include "utils/runEvery.hpp"

namespace morva::softwareControl {
namespace {

// The gateway address goes verbatim into the collector's configuration file: only a host and port
// may get there (an empty text too), never quotes or line breaks that would add to that file.
bool isGatewayAddress(const std::string& address) {
  return address.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._:[]-") ==
         std::string::npos;
}

// Stores the new gateway and re-initialises the collector on it. The file is written first, since
// the rendering reads the gateway from there.
void switchGateway(const std::string& oldPath, const std::string& newPath) {
  log::Info("即将更改数据网关地址，ldPath: " + base::EscapeForLog(oldPath) +
            "，newPath: " + base::EscapeForLog(newPath));
  ClearTelegrafInited();
  file_do::Live().PathInfluxDB.Set(newPath);
  ChangeTelegrafJson();
  InitTelegraf();
}

// The verdict on a start launched before this pass, once for each start.
void warnStartNotFound() {
  log::Warn(CollectorStarts().Running() ? "Telegraf not found after its start (the start command is still running)"
                                        : "Telegraf not found after its start (the start command has returned)");
}

// `checkStart`: a start launched before this pass awaits its check.
void ensureCollectorRuns(const ProcessProbe& probe, bool checkStart) {
  if (!probe("telegraf").empty()) {
    log::Info("\n---------->> telegraf目前正在运行");
    file_do::Status().CollectorState("running, gateway " + file_do::Live().PathInfluxDB.Get());
    return;
  }
  if (checkStart) warnStartNotFound();
  log::Info("\n---------->> telegraf目前没有启动, 现在启动telegraf");
  StartTelegraf();
}

}  // namespace

std::string serverAddIPOf(const std::string& serverAddress) {
  auto first = serverAddress.find("//");
  if (first == std::string::npos) return {};
  std::string piece = serverAddress.substr(first + 2);
  piece = piece.substr(0, piece.find("//"));
  return piece.substr(0, piece.find(':'));
}

std::chrono::nanoseconds telegrafProgramPass(const ProcessProbe& probe) {
  log::Info("TelegrafProgram Starting......");
  if (!IsinitedTelegraf()) {
    log::Info("Wait a moment to Start TelegrafProgram!");
    return file_do::SleepPause();
  }
  bool checkStart = CollectorStarts().TakeLaunchToCheck();
  const auto& s = file_do::Settings();
  std::string identifier = GetUniqIdentify();
  // One read of the address serves the whole cycle, so a move in between never mixes two servers.
  std::string serverAddress = file_do::Live().ServerAddress.Get();
  std::string serverAddIP = serverAddIPOf(serverAddress);
  std::string currentPath = file_do::Live().PathInfluxDB.Get();
  log::Info("数据网关当前地址: " + base::EscapeForLog(currentPath));

  std::string url = serverAddress + s.APIContext + s.GetInfluxDbAddress + "?hostName=" + identifier +
                    "&requestDomain=" + serverAddIP + "&ClientUsedType=" + s.ClientUsedType;
  log::Info("获取数据网关服务URL：" + base::EscapeForLog(url));
  auto answer = utils::GetHttp(url);

  const utils::Json* influxdb = nullptr;
  if (answer) {
    auto found = answer->find("influxdb");
    if (found != answer->end()) influxdb = &found->second;
  }
  log::Info("同步的数据网关信息: " + (influxdb ? utils::LogValueText(*influxdb) : std::string("<nil>")));

  if (influxdb == nullptr || !influxdb->is_string() || !isGatewayAddress(influxdb->get_ref<const std::string&>())) {
    log::Warn("获取数据网关地址失败!");
  } else if (influxdb->get_ref<const std::string&>() == currentPath) {
    log::Info("数据网关地址相同!");
  } else {
    switchGateway(currentPath, influxdb->get<std::string>());
    checkStart = false;  // its stop ended that start's collector; the next pass checks the new start
  }

  ensureCollectorRuns(probe, checkStart);
  log::Info("TelegrafProgram End!");
  return file_do::SleepPause();
}

std::chrono::nanoseconds telegrafProgramPass() { return telegrafProgramPass(IsProcessExist); }

void TelegrafProgram(std::stop_token stop, const utils::Sleeper& sleeper, utils::RandomSource random) {
  utils::RunSpread(
      stop, [] { return telegrafProgramPass(); }, sleeper, {file_do::PollJitterPercent(), std::move(random)},
      file_do::SleepBase(), "gateway lookup");
}

}  // namespace morva::softwareControl
