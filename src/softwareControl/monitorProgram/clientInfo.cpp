#include "softwareControl/monitorProgram/clientInfo.hpp"

namespace morva::softwareControl {

void ChangeCpuArch() {}
void ReportClientInfo() {}

}  // namespace morva::softwareControl
