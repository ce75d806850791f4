#include "softwareControl/monitorProgram/clientInfo.hpp"

#include <array>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "file_do/file.hpp"
#include "file_do/init.hpp"
#include "file_do/initJson.hpp"
#include "file_do/upgradeStore.hpp"
#include "log/log.hpp"
#include "softwareControl/Commond.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "utils/httpUtil.hpp"

namespace morva::softwareControl {
namespace {

const std::vector<std::string> kBash{"/bin/bash"};

// "rpm" or "deb"; a system with both tools counts as deb, one with neither too.
std::string packageFormat() {
  std::string format = "deb";
  if (!CommandGetResult("type -t rpm", kBash).empty()) {
    log::Info("OS can use rpm.");
    format = "rpm";
  }
  if (!CommandGetResult("type -t dpkg", kBash).empty()) {
    log::Info("OS can use debian.");
    format = "deb";
  }
  return format;
}

std::string decodeFailure(std::string_view what, std::string_view text) {
  return std::string(what) + ": " + utils::NotAnObjectReason(text);
}

}  // namespace

std::string cpuFamily(std::string_view machine) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFamilies{{
      {"aarch", "arm"},
      {"mips", "mips64"},
      {"loong", "loong64"},
      {"x86", "x86"},
  }};
  std::string lower = base::AsciiLower(machine);
  for (auto [marker, family] : kFamilies)
    if (lower.find(marker) != std::string::npos) return std::string(family);
  return "arm";
}

void ChangeCpuArch() {
  std::string machine = CommandGetResult("uname -m ", kBash);
  log::Info("CPU Architech is:" + machine);
  const std::string frawork = cpuFamily(machine) + "-" + packageFormat();
  file_do::Live().Frawork.Set(frawork);
  log::Info(frawork);

  // Read afresh: keys written by others since start (or unknown to this agent) must survive.
  const std::string path = file_do::Settings().Con.ProgramPath + "conf/init.json";
  auto bytes = file_do::GetJson(path);
  if (!bytes) {
    log::Error(bytes.error());
    return;
  }
  auto onDisk = utils::ParseJsonObject(*bytes);
  if (!onDisk) {
    log::Error(decodeFailure(path, *bytes));
    return;
  }
  (*onDisk)["Frawork"] = frawork;
  file_do::ChangeInitJsonMap("Frawork", frawork);
  file_do::SaveJsonFormat(path, utils::Json(std::move(*onDisk)));
  log::Info("完成CPU ARCH修改!--" + frawork);
}

utils::JsonMap clientReport() {
  const file_do::AgentSettings& store = file_do::Settings();
  return {
      {"uniqueCode", GetUniqIdentify()},
      {"clientType", store.ClientUsedType},
      {"frawork", file_do::Live().Frawork.Get()},
      {"tVersion", store.Con.Version},
      {"remark", "启动上报." + store.ClientUsedType + "." + store.ReportInterval + "." + getSn()},
  };
}

StartupReportTiming StartupReportTimingFor(int pollJitterPercent) {
  return pollJitterPercent > 0 ? StartupReportTiming::WithFirstPoll : StartupReportTiming::AtOnce;
}

void ReportClientInfo(StartupReportTiming timing) {
  log::Info("上报当前客户端信息!");
  if (timing == StartupReportTiming::WithFirstPoll) {
    KeptReportDelivery().Queue(file_do::ReportKind::Startup, clientReport(), SendClientReport);
  } else {
    KeptReportDelivery().SendOrKeep(file_do::ReportKind::Startup, clientReport(), SendClientReport);
  }
}

Delivery SendClientReport(const utils::JsonMap& report) {
  // The server in use now: a report kept from before goes where the agent reports today.
  const std::string url =
      file_do::Live().ServerAddress.Get() + file_do::Settings().APIContext + "/patch/software/terminalInfo";
  log::Info("上报当前客户端信息------start !");
  log::Info(base::EscapeForLog(url));
  auto body = utils::PutJson(url, report);
  if (!body) {
    log::Error("上报当前客户端信息失败：");
    log::Error(base::EscapeForLog(body.error()));
    return Delivery::NotAnswered;
  }
  if (utils::ParseJsonObject(*body)) {
    log::Info("上报当前客户端信息成功!");
    file_do::UpgradeWatch().NoteStartupReportAnswered();
    return Delivery::Answered;
  }
  log::Error("result：");
  log::Error(decodeFailure("client report answer", *body));
  return Delivery::NotAnswered;
}

}  // namespace morva::softwareControl
