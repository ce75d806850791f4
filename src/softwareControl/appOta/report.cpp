#include "softwareControl/appOta/report.hpp"

#include <stdexcept>

#include "base/utf8.hpp"
#include "file_do/init.hpp"
#include "log/log.hpp"
#include "utils/httpUtil.hpp"

namespace morva::softwareControl {
namespace {

constexpr const char* kReportFailed = "上报软件更新失败：";

std::string requiredAnswerText(const utils::JsonMap& answer, const std::string& key) {
  auto text = utils::TextMember(answer, key);
  if (!text) throw std::runtime_error("install report answer: \"" + key + "\" is missing or not a text");
  return std::move(*text);
}

}  // namespace

void reportUpSuccessApp(const utils::JsonMap& upSuccessInfo) {
  KeptReportDelivery().SendOrKeep(file_do::ReportKind::Install, upSuccessInfo, SendInstallReport);
}

Delivery SendInstallReport(const utils::JsonMap& report) {
  // The server in use now: a report kept from before goes where the agent reports today.
  auto body = utils::PutJson(
      file_do::Live().ServerAddress.Get() + file_do::Settings().APIContext + "/patch/software/declareInfo", report);
  if (!body) {
    log::Error(kReportFailed);
    log::Error(base::EscapeForLog(body.error()));
    return Delivery::NotAnswered;
  }
  auto answer = utils::ParseJsonObject(*body);
  if (!answer) {
    log::Error(kReportFailed);
    log::Error("install report answer: " + utils::NotAnObjectReason(*body));
    return Delivery::NotAnswered;
  }
  auto code = utils::NumberMember(*answer, "code");
  if (!code) throw std::runtime_error("install report answer: \"code\" is missing or not a number");
  if (*code == 200) {
    log::Info("上报软件更新成功状态!");
    log::Info(base::EscapeForLog(requiredAnswerText(*answer, "message")));
  } else {
    log::Error(kReportFailed);
    log::Error(base::EscapeForLog(requiredAnswerText(*answer, "message")));
  }
  return Delivery::Answered;
}

}  // namespace morva::softwareControl
