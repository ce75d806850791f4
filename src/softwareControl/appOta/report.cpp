#include "softwareControl/appOta/report.hpp"

#include <stdexcept>

#include "file_do/init.hpp"
#include "log/log.hpp"
#include "utils/httpUtil.hpp"

namespace morva::softwareControl {
namespace {

constexpr const char* kReportFailed = "上报软件更新失败：";

std::string requiredAnswerText(const utils::JsonMap& answer, const std::string& key) {
  auto found = answer.find(key);
  if (found == answer.end() || !found->second.is_string())
    throw std::runtime_error("install report answer: \"" + key + "\" is missing or not a text");
  return found->second.get<std::string>();
}

}  // namespace

void reportUpSuccessApp(const utils::JsonMap& upSuccessInfo) {
  auto body = utils::PutJson(file_do::Live().ServerAddress.Get() + file_do::Settings().APIContext + "/patch/software/declareInfo", upSuccessInfo);
  if (!body) {
    log::Error(kReportFailed);
    log::Error(body.error());
    return;
  }
  auto parsed = utils::ParseJson(*body);
  if (!parsed || !parsed->is_object()) {
    log::Error(kReportFailed);
    log::Error(parsed ? "install report answer: a JSON " + std::string(parsed->type_name()) + " is no object"
                      : std::string("install report answer: not valid JSON"));
    return;
  }
  const utils::JsonMap* answer = parsed->get_ptr<const utils::JsonMap*>();
  auto code = answer->find("code");
  if (code == answer->end() || !code->second.is_number())
    throw std::runtime_error("install report answer: \"code\" is missing or not a number");
  if (code->second.get<double>() == 200) {
    log::Info("上报软件更新成功状态!");
    log::Info(requiredAnswerText(*answer, "message"));
  } else {
    log::Error(kReportFailed);
    log::Error(requiredAnswerText(*answer, "message"));
  }
}

}  // namespace morva::softwareControl
