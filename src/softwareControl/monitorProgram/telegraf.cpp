#include "softwareControl/monitorProgram/telegraf.hpp"

namespace morva::softwareControl {

void InitTelegraf() {}
void TelegrafProgram() {}

}  // namespace morva::softwareControl
