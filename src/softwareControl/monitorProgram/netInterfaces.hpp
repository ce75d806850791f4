#pragma once
// The network interfaces of the system, as the identity code needs them: index, name, hardware
// address, flags and addresses. The list comes through a replaceable lister, so that the choice of
// the terminal's identifier can be tried on made-up interfaces; the built-in lister asks the kernel.
//
// Thread safety: ListInterfaces() may be called from any thread; SetInterfaceListerForTest() is for tests
// and must not run while the identity is being computed.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace morva::softwareControl {

// Interface flags, one bit each; the log writes them in this order.
enum InterfaceFlag : unsigned {
  kFlagUp = 1u << 0,  // administratively up
  kFlagBroadcast = 1u << 1,
  kFlagLoopback = 1u << 2,
  kFlagPointToPoint = 1u << 3,
  kFlagMulticast = 1u << 4,
  kFlagRunning = 1u << 5,  // operationally up: the link really works
};

// One address of an interface.
struct InterfaceAddress {
  enum class Kind {
    Net,    // an address with its network mask (what the kernel lists)
    Ip,     // a bare address
    Other,  // anything else; it never gives an IPv4 address
  };
  Kind kind = Kind::Net;
  std::vector<std::uint8_t> ip;  // 4 or 16 bytes; empty when the address is missing
};

struct NetInterface {
  int index = 0;
  std::string name;
  std::string hardwareAddr;  // "0a:1b:2c:3d:4e:5f"; empty when the interface has none
  unsigned flags = 0;        // InterfaceFlag bits
  // The interface's addresses in the order given, or the failure to list them.
  std::expected<std::vector<InterfaceAddress>, std::string> addrs;
};

using InterfaceList = std::expected<std::vector<NetInterface>, std::string>;
using InterfaceLister = std::function<InterfaceList()>;

// The interfaces in the order the system gives them, through the current lister.
InterfaceList ListInterfaces();

// Replaces the lister; an empty function restores the system's.
void SetInterfaceListerForTest(InterfaceLister lister);

// The system's interfaces (getifaddrs), in the kernel's order; the failure's text when the list
// cannot be had.
InterfaceList SystemInterfaces();

// Lower-case hexadecimal pairs joined by ":"; empty for no bytes.
std::string HardwareAddrText(std::span<const std::uint8_t> bytes);

// The set flags' names joined by "|" in the order up, broadcast, loopback, pointtopoint,
// multicast, running; "0" when none is set.
std::string FlagsText(unsigned flags);

}  // namespace morva::softwareControl
