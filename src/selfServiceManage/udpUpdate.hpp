#pragma once
// What a UDP datagram may change in "conf/init.json", key by key. A datagram needs nothing secret
// (the key that encrypts it is public), so every key it names is vetted for what it would let any
// sender do through the agent, which runs as root, before the update reaches UpgradeInitJson.
#include <optional>
#include <string>

#include "utils/json.hpp"

namespace morva::selfServiceManage {

// Why the update may not be applied: its first refused member in key order, named with the reason
// ("\"APIContext\" must be empty or begin with \"/\" …"). None when every member may be applied.
// Keys without a rule of their own pass as they are (UpgradeInitJson still refuses what would stop
// the next start); a key that conf/init.json lacks changes nothing there.
std::optional<std::string> UdpUpdateRefusal(const utils::JsonMap& update);

}  // namespace morva::selfServiceManage
