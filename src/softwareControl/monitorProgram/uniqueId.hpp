#pragma once
// The terminal's identity: its unique identifier and the firmware serial number, each computed once
// per process behind a once-only gate and then only read (safe from any thread).
#include <string>

namespace morva::softwareControl {

// The terminal's unique identifier (a hardware address, an IPv4 address or the firmware serial);
// possibly empty.
std::string GetUniqIdentify();

// The firmware's serial number; possibly empty.
std::string getSn();

// Start-up step: settles the identifier; asks for the agent's restart when there is none.
void CheckUniqueId();

}  // namespace morva::softwareControl
