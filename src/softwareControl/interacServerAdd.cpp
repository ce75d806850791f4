#include "softwareControl/interacServerAdd.hpp"

#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "file_do/init.hpp"
#include "file_do/initJson.hpp"
#include "file_do/status.hpp"
#include "file_do/upgradeStore.hpp"
#include "log/log.hpp"
#include "softwareControl/Commond.hpp"
#include "utils/httpUtil.hpp"
#include "utils/json.hpp"
#include "utils/runEvery.hpp"

namespace morva::softwareControl {

void changeServerAdd() {
  file_do::LiveValues& live = file_do::Live();
  std::string current = live.ServerAddress.Get();
  log::Info("平台服务当前地址: " + base::EscapeForLog(current));
  auto answer = utils::GetHttp(current + file_do::Settings().APIContext + "/sys/dict/getDictItem/clientServerAddress");
  log::Info(utils::LogValueText(answer.value_or(utils::JsonMap{})));
  if (!answer) {
    log::Info("获取平台服务地址失败!");
    return;
  }
  auto result = answer->find("result");
  if (result == answer->end() || !result->second.is_array()) {
    log::Info("平台服务地址结果转换失败!");
    return;
  }
  if (result->second.empty()) {
    log::Info("平台服务地址结果为空!");
    return;
  }
  const utils::Json& item = result->second.front();
  if (!item.is_object()) {
    log::Info("平台服务地址结果转换失败!");
    return;
  }
  auto value = item.find("value");
  if (value == item.end() || !value->is_string()) {
    log::Info("平台服务地址获取value值失败!");
    return;
  }
  const std::string& address = value->get_ref<const std::string&>();
  if (address == live.ServerAddress.Get()) {
    log::Info("平台服务地址未改变!");
    return;
  }
  // Memory first: the other tasks move to the new server at once, even if the file cannot follow.
  live.ServerAddress.Set(address);
  file_do::Status().ServerAddress(address);
  if (!file_do::UpgradeInitJson({{"ServerAddress", address}})) {
    log::Info("平台服务地址更新失败!");
    return;
  }
  file_do::UpgradeWatch().NoteRestartAsked();
  (void)Command(" systemctl restart morva ");
}

std::chrono::nanoseconds monitorServerAddPass() {
  log::Info("monitorServerAdd Starting......");
  changeServerAdd();
  log::Info("monitorServerAdd End!");
  return file_do::SleepPause(10);
}

void MonitorServerAdd(std::stop_token stop, const utils::Sleeper& sleeper, utils::RandomSource random) {
  utils::RunSpread(stop, monitorServerAddPass, sleeper, {file_do::PollJitterPercent(), std::move(random)},
                   file_do::SleepBase(10), "address check");
}

}  // namespace morva::softwareControl
