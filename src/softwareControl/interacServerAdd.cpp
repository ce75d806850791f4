#include "softwareControl/interacServerAdd.hpp"

namespace morva::softwareControl {

void MonitorServerAdd() {}

}  // namespace morva::softwareControl
