#pragma once
// IP addresses in binary, as the self-service server and the UDP listener compare them. An
// IPv4-mapped IPv6 address (::ffff:192.0.2.7, how an IPv4 peer reaches an IPv6 socket) counts as
// its IPv4 address. Pure.
#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace morva::selfServiceManage {

struct IpAddress {
  int family = 0;                         // AF_INET (the first 4 bytes) or AF_INET6
  std::array<unsigned char, 16> bytes{};  // network order

  bool operator==(const IpAddress&) const = default;

  // 127.0.0.0/8 or ::1.
  bool loopback() const;
  // 0.0.0.0/8 or ::, which reach this machine's own listeners.
  bool unspecified() const;
};

// A numeric address without zone ("192.0.2.7", "2001:db8::1"); none for anything else.
std::optional<IpAddress> ParseIp(std::string_view text);

// The address of a socket peer; none for a family other than IPv4 and IPv6.
std::optional<IpAddress> IpOf(const sockaddr_storage& peer);

// The numeric form: "192.0.2.7", "2001:db8::1".
std::string IpText(const IpAddress& address);

}  // namespace morva::selfServiceManage
