#pragma once
#include <optional>
#include <string_view>

#include "softwareControl/reportDelivery.hpp"
#include "utils/json.hpp"

namespace morva::softwareControl {

// How an install ended, for the two who learn of it: the install report's "result" (none: the
// member stays as it is, absent unless an earlier step set it) and the text of the state file's
// install history (file_do::install_result).
struct InstallResult {
  std::optional<int> code;
  std::string_view stateText;
};

// The install report of one package to the management server: sent at once, or kept in the
// outbox when the server does not take it or other reports wait there (reportDelivery.hpp).
// An answer without a numeric "code" or a text "message" throws (the caller's record safety net
// ends the record).
void reportUpSuccessApp(const utils::JsonMap& upSuccessInfo);

// One attempt at the install report, with its log entries: the server's verdict, or the failure
// twice ("上报软件更新失败：" and its text). Answered for every JSON object; an object without a
// numeric "code" or a text "message" throws.
Delivery SendInstallReport(const utils::JsonMap& report);

}  // namespace morva::softwareControl
