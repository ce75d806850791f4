#pragma once
// The terminal's identity: its unique identifier and the firmware serial number, each computed once
// per process behind a once-only gate and then only read (safe from any thread). The first
// computation writes the live Hostname and InterName and init.json, so it belongs to the start-up
// task.
#include <optional>
#include <string>
#include <string_view>

#include "softwareControl/monitorProgram/netInterfaces.hpp"
#include "utils/runEvery.hpp"

namespace morva::softwareControl {

// The terminal's unique identifier (a hardware address, an IPv4 address or the firmware serial, as
// UniqueCodeType says); possibly empty. Computed on the first call, cached afterwards.
std::string GetUniqIdentify();

// The firmware's serial number; possibly empty. Read on the first call, cached afterwards.
std::string getSn();

// Start-up step: settles the identifier; when there is none, waits 10 s (through `sleeper`) and asks
// the service manager to restart the agent.
void CheckUniqueId(const utils::Sleeper& sleeper = utils::SleepUnlessStopped);

// Opens both once-only gates again, so that a test can compute the identity afresh.
void ResetIdentityForTest();

// --- The steps behind the identifier; used inside the identity code and by its tests. ---

// The hardware address of the interface chosen by the remembered values (Hostname, InterName) or
// else by the selection rules; stores the chosen name through ReWriteInterName. Empty when no
// interface qualifies.
std::string getHardwareAddr();

// The remembered IPv4 address if an up, non-loopback interface has it, else the first such
// interface's first IPv4 address; none when there is none or listing fails. Sets Hostname.
std::optional<std::string> externalIP();

// The IPv4 form of one interface address ("192.0.2.7"); none for a missing, loopback or IPv6
// address, or for anything that is not an address.
std::optional<std::string> getIpFromAddr(const InterfaceAddress& address);

// Reads the serial number with "dmidecode -t system".
std::string getSnByCmd();

// The serial number in the output of "dmidecode -t system": the first "Serial Number:" line's value,
// empty when there is none or it is a placeholder ("Not Specified", "N/A").
std::string serialFromDmidecode(std::string_view output);

}  // namespace morva::softwareControl
