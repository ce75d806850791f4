#pragma once
#include <optional>
#include <string_view>

#include "utils/json.hpp"

namespace morva::softwareControl {

// How an install ended, for the two who learn of it: the install report's "result" (none: the
// member stays as it is, absent unless an earlier step set it) and the text of the state file's
// install history (file_do::install_result).
struct InstallResult {
  std::optional<int> code;
  std::string_view stateText;
};

// Sends the install report of one package to the management server and logs its verdict. Transport
// failures and answers that are not JSON objects are logged; an answer without a numeric "code" or
// a text "message" throws (the caller's record safety net ends the record).
void reportUpSuccessApp(const utils::JsonMap& upSuccessInfo);

}  // namespace morva::softwareControl
