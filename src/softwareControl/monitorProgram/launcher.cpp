#include "softwareControl/monitorProgram/launcher.hpp"

namespace morva::softwareControl {

void InitHostname() {}

}  // namespace morva::softwareControl
