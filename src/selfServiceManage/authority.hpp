#pragma once
// Hosts as this server's clients and the platform's addresses write them: the authority of an
// address ("host", "host:port", "[v6]", "[v6]:port"). Pure.
#include <optional>
#include <string>
#include <string_view>

#include "base/wholeNumber.hpp"
#include "selfServiceManage/ipAddress.hpp"

namespace morva::selfServiceManage {

// The port written in an authority: decimal digits without a sign, 1 to 65535.
inline constexpr base::WholeNumberGrammar<int> kAuthorityPortGrammar{.min = 1, .max = 65535};

struct Authority {
  std::string host;  // lower case, without brackets
  bool bracketed = false;
  std::optional<int> port;  // none when the authority names none
};

// The authority's host and port; none for anything else: an empty host, a host with a blank, a
// control character, "/", "@", a bracket outside an IPv6 literal, or a port outside 1 to 65535.
std::optional<Authority> ParseAuthority(std::string_view text);

}  // namespace morva::selfServiceManage
