#include "softwareControl/monitorProgram/uniqueId.hpp"

namespace morva::softwareControl {

// The identifier is not settled yet on this build: requests go out without one.
std::string GetUniqIdentify() { return {}; }
std::string getSn() { return {}; }
void CheckUniqueId() {}

}  // namespace morva::softwareControl
