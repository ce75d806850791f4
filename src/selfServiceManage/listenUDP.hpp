#pragma once
// The UDP listener for encrypted updates of "conf/init.json".

namespace morva::selfServiceManage {

// Task: receives datagrams on `port` (0 means 8765) one after another; never returns.
void ListenTOUdpForUpgrade(long long port);

}  // namespace morva::selfServiceManage
