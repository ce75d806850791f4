#pragma once
#include <string>

namespace morva::softwareControl {

// The terminal's unique identifier (a hardware address, an IPv4 address or the firmware serial);
// computed once per process, possibly empty.
std::string GetUniqIdentify();

}  // namespace morva::softwareControl
