/*
 * Turns the flat getifaddrs listing, where one device shows up once per link and once per address,
 * into one record per device. SystemInterfaces() walks that listing, files each entry under its
 * device name and fills in index, flags, hardware address or IP bytes by address family.
 * ListInterfaces() is the way in for callers: it runs the replacement lister when one is set and
 * SystemInterfaces() otherwise. The lister is the one piece of shared state here, and a mutex
 * covers both reading and replacing it.
 */
#include "softwareControl/monitorProgram/netInterfaces.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/cHandle.hpp"
#include "base/hex.hpp"
#include "utils/stringUtil.hpp"

namespace morva::softwareControl {
namespace {

// glibc keeps room for hardware addresses up to this length behind each packet entry.
constexpr std::size_t kMaxHardwareAddr = 24;

std::mutex gListerMutex;
// guarded by gListerMutex
InterfaceLister& currentLister() {
  static InterfaceLister lister;
  return lister;
}

using IfAddrs = base::CHandle<ifaddrs, ::freeifaddrs>;

// Bits without a pair in the table are dropped, so a link that has just such bits ends up with 0,
// the value FlagsText() writes as "0".
unsigned flagsOf(unsigned systemFlags) {
  static constexpr std::array<std::pair<unsigned, unsigned>, 6> kMap{{
      {IFF_UP, kFlagUp},
      {IFF_BROADCAST, kFlagBroadcast},
      {IFF_LOOPBACK, kFlagLoopback},
      {IFF_POINTOPOINT, kFlagPointToPoint},
      {IFF_MULTICAST, kFlagMulticast},
      {IFF_RUNNING, kFlagRunning},
  }};
  unsigned flags = 0;
  for (auto [system, ours] : kMap)
    if (systemFlags & system) flags |= ours;
  return flags;
}

// The kernel lists links without a hardware address (the loopback link) with zeros, and gives IP
// tunnels their local IP address as link address: neither is a card's hardware address.
std::string hardwareAddrOf(const sockaddr_ll& link) {
  switch (link.sll_hatype) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE, missing from the C library's header
      return {};
    default: break;
  }
  // sll_addr is declared with 8 bytes, but longer addresses (20 bytes on InfiniBand) run on past
  // it. The bytes are therefore reached by offset from the start of the structure, and the cap
  // keeps a larger stated length from reading beyond the room behind the entry.
  std::size_t length = std::min<std::size_t>(link.sll_halen, kMaxHardwareAddr);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&link) + offsetof(sockaddr_ll, sll_addr);
  std::span<const std::uint8_t> address(bytes, length);
  // all_of is true for an empty range, so a stated length of 0 gives the empty text here too.
  if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) return {};
  return HardwareAddrText(address);
}

// An address entry carries its label ("eth0:1" for an alias); interface names never hold ":".
std::string_view deviceOf(const char* label) {
  // "eth0:1" becomes "eth0"; without a colon find() gives npos and substr() keeps the whole name.
  std::string_view name(label);
  return name.substr(0, name.find(':'));
}

}  // namespace

InterfaceList ListInterfaces() {
  InterfaceLister lister;
  {
    // The lister is copied under the lock and run after it is released, so a slow lister does not
    // block others, and one that replaces itself does not deadlock.
    std::lock_guard lock(gListerMutex);
    lister = currentLister();
  }
  return lister ? lister() : SystemInterfaces();
}

void SetInterfaceListerForTest(InterfaceLister lister) {
  std::lock_guard lock(gListerMutex);
  currentLister() = std::move(lister);
}

InterfaceList SystemInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::unexpected("getifaddrs: " + utils::ErrnoText(errno));
  // From here the handle owns the list, and entry names and addresses point into it; nothing in
  // the result may keep such a pointer, hence the copies below.
  IfAddrs list(raw);

  // The link entries come first, in the kernel's order; the address entries follow.
  std::vector<NetInterface> interfaces;
  // The pointer leads into the vector, and a later push_back may move the records, so it is looked
  // up anew for each entry.
  auto find = [&](std::string_view name) -> NetInterface* {
    for (auto& item : interfaces)
      if (item.name == name) return &item;
    return nullptr;
  };
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    std::string_view device = deviceOf(entry->ifa_name);
    NetInterface* item = find(device);
    if (item == nullptr) {
      NetInterface fresh;
      fresh.name = std::string(device);
      // Provisional, for a device whose first entry is not a link entry; if_nametoindex() gives 0
      // for an unknown name. An AF_PACKET entry overwrites index and flags.
      fresh.index = static_cast<int>(::if_nametoindex(fresh.name.c_str()));
      fresh.flags = flagsOf(entry->ifa_flags);
      fresh.addrs = std::vector<InterfaceAddress>{};
      interfaces.push_back(std::move(fresh));
      item = &interfaces.back();
    }
    const sockaddr* address = entry->ifa_addr;
    // The record already exists at this point, so a device without any address is still listed.
    if (address == nullptr) continue;
    switch (address->sa_family) {
      case AF_PACKET: {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
        item->index = link->sll_ifindex;
        item->flags = flagsOf(entry->ifa_flags);
        item->hardwareAddr = hardwareAddrOf(*link);
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        InterfaceAddress out;
        out.kind = entry->ifa_netmask != nullptr ? InterfaceAddress::Kind::Net : InterfaceAddress::Kind::Ip;
        out.ip.assign(bytes, bytes + 4);
        item->addrs->push_back(std::move(out));
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        InterfaceAddress out;
        out.kind = entry->ifa_netmask != nullptr ? InterfaceAddress::Kind::Net : InterfaceAddress::Kind::Ip;
        out.ip.assign(bytes, bytes + 16);
        item->addrs->push_back(std::move(out));
        break;
      }
      default: break;
    }
  }
  return interfaces;
}

std::string HardwareAddrText(std::span<const std::uint8_t> bytes) { return base::Hex(bytes, ":"); }

std::string FlagsText(unsigned flags) {
  static constexpr std::array<std::pair<unsigned, std::string_view>, 6> kNames{{
      {kFlagUp, "up"},
      {kFlagBroadcast, "broadcast"},
      {kFlagLoopback, "loopback"},
      {kFlagPointToPoint, "pointtopoint"},
      {kFlagMulticast, "multicast"},
      {kFlagRunning, "running"},
  }};
  std::string text;
  // For 37 (1 + 4 + 32) the loop builds "up|loopback|running"; the separator goes in just before
  // the second and later names.
  for (auto [bit, name] : kNames) {
    if (!(flags & bit)) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text.empty() ? "0" : text;
}

}  // namespace morva::softwareControl
