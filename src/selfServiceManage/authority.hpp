#pragma once
// Hosts as this server's clients and the platform's addresses write them: the authority of an
// address ("host", "host:port", "[v6]", "[v6]:port") and IP addresses in binary. Pure.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/wholeNumber.hpp"

namespace morva::selfServiceManage {

// The port written in an authority: decimal digits without a sign, 1 to 65535.
inline constexpr base::WholeNumberGrammar<int> kAuthorityPortGrammar{.min = 1, .max = 65535};

// An IP address in binary: 4 bytes for IPv4 (an IPv4-mapped IPv6 address included), 16 for IPv6.
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};

  bool operator==(const IpAddress&) const = default;

  bool loopback() const;     // 127.0.0.0/8 or ::1
  bool unspecified() const;  // 0.0.0.0/8 or ::, which reach this machine's own listeners
};

// The address of a numeric IPv4 (dotted, four parts) or IPv6 text (no brackets, no zone).
std::optional<IpAddress> ParseIp(std::string_view text);

struct Authority {
  std::string host;  // lower case, without brackets
  bool bracketed = false;
  std::optional<int> port;  // none when the authority names none
};

// The authority's host and port; none for anything else: an empty host, a host with a blank, a
// control character, "/", "@", a bracket outside an IPv6 literal, or a port outside 1 to 65535.
std::optional<Authority> ParseAuthority(std::string_view text);

}  // namespace morva::selfServiceManage
