#include "selfServiceManage/ipAddress.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace morva::selfServiceManage {
namespace {

IpAddress fromIpv6(const in6_addr& v6) {
  IpAddress ip;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), v6.s6_addr + 12, 4);
  } else {
    ip.family = AF_INET6;
    std::memcpy(ip.bytes.data(), v6.s6_addr, 16);
  }
  return ip;
}

}  // namespace

bool IpAddress::loopback() const {
  if (family == AF_INET) return bytes[0] == 127;
  static const std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == one;
}

bool IpAddress::unspecified() const {
  if (family == AF_INET) return bytes[0] == 0;
  return bytes == std::array<unsigned char, 16>{};
}

std::optional<IpAddress> ParseIp(std::string_view text) {
  std::string host(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, host.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  return fromIpv6(v6);
}

std::optional<IpAddress> IpOf(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    IpAddress ip;
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
    return ip;
  }
  if (peer.ss_family == AF_INET6) return fromIpv6(reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
  return std::nullopt;
}

std::string IpText(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.family, address.bytes.data(), text, sizeof text);
  return text;
}

}  // namespace morva::selfServiceManage
