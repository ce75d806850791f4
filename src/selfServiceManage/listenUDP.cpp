#include "selfServiceManage/listenUDP.hpp"

namespace morva::selfServiceManage {

void ListenTOUdpForUpgrade(long long) {}

}  // namespace morva::selfServiceManage
