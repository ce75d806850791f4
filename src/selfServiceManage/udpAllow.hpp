#pragma once
// The senders that may reconfigure the agent over UDP, from the INI key "udpAllow" of
// "conf/app.conf": addresses and CIDR ranges, IPv4 or IPv6, separated by commas. Pure and
// thread-safe once built.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/wholeNumber.hpp"

namespace morva::selfServiceManage {

// The prefix length after a range's '/': decimal digits, 0 to the address's `bits`, after a '-'
// as well, so that "-0" is 0 too.
constexpr base::WholeNumberGrammar<int> PrefixLengthGrammar(int bits) { return {.minus = true, .min = 0, .max = bits}; }

class AllowedSenders {
 public:
  // Every sender may send (no "udpAllow", or an empty one).
  AllowedSenders() = default;

  // The list of the INI value; blanks around entries are ignored. An entry that is no address or
  // range is added to `rejected` (when given) and matches nothing, so a mistyped list never opens
  // the listener to everyone.
  static AllowedSenders Parse(std::string_view list, std::vector<std::string>* rejected = nullptr);

  // The entries of the INI value as written, without the blanks around them; empty ones left out.
  static std::vector<std::string> EntriesOf(std::string_view list);

  // Whether a datagram from this sender may be applied. An IPv4 sender that reached the IPv6
  // socket (::ffff:192.0.2.7) counts as its IPv4 address.
  bool Allows(const sockaddr_storage& sender) const;

  bool AllowsEveryone() const { return !restricted_; }

 private:
  struct Range {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};
    int prefix = 0;  // leading bits that must match
  };
  bool matches(int family, const std::uint8_t* address) const;

  bool restricted_ = false;
  std::vector<Range> ranges_;
};

}  // namespace morva::selfServiceManage
