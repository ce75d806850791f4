#include "softwareControl/appOta/pollLoop.hpp"

#include "base/utf8.hpp"
#include "file_do/init.hpp"
#include "log/log.hpp"
#include "softwareControl/appOta/changeProgram.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "utils/httpUtil.hpp"
#include "utils/runEvery.hpp"
#include "utils/stringUtil.hpp"

namespace morva::softwareControl {
namespace {

constexpr std::chrono::seconds kAfterNoAnswer{300};
constexpr std::chrono::seconds kAfterEmptyList{600};

}  // namespace

std::string distributionListAddress() {
  const auto& s = file_do::Settings();
  const auto& live = file_do::Live();
  std::string address = live.ServerAddress.Get() + s.APIContext + s.GetSoftWare + "?frawork=" + live.Frawork.Get() +
                        "&version=" + s.Con.Version + "&uniqueId=";
  std::string identifier = GetUniqIdentify();
  if (!identifier.empty()) address += "&mac=" + identifier;
  return address + "&ClientType=" + s.ClientUsedType;
}

std::string getServerSoftWareVersion(const std::string& address) {
  auto answer = utils::GetBody(address);
  if (!answer) {
    log::Error(base::EscapeForLog(answer.error()));
    return "error";
  }
  return std::move(answer->body);
}

std::chrono::nanoseconds monitorProgramPass() {
  std::string address = distributionListAddress();
  log::Info("软件分发服务地址: " + base::EscapeForLog(address));
  std::string answer = getServerSoftWareVersion(address);
  if (answer == "error") {
    log::Error("获取分发软件补丁异常！");
    return kAfterNoAnswer;
  }
  utils::JsonMap records = utils::GetParams(answer);
  std::string().swap(answer);  // the list may be megabytes: its text goes before the records are handled
  log::Info("软件信息: " + utils::LogValueText(records, log::kMaxMessageBytes));
  if (records.empty()) return kAfterEmptyList;
  for (const auto& [name, record] : records) changeProgram(record);
  return file_do::SleepPause();
}

void MonitorProgram(std::stop_token stop, const utils::Sleeper& sleeper) {
  utils::RunEvery(stop, monitorProgramPass, sleeper);
}

}  // namespace morva::softwareControl
