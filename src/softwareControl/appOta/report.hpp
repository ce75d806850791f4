#pragma once
#include "utils/json.hpp"

namespace morva::softwareControl {

// Sends the install report of one package to the management server and logs its verdict. Transport
// failures and answers that are not JSON objects are logged; an answer without a numeric "code" or
// a text "message" throws (the caller's record safety net ends the record).
void reportUpSuccessApp(const utils::JsonMap& upSuccessInfo);

}  // namespace morva::softwareControl
