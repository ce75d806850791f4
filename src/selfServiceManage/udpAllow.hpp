#pragma once
// The senders that may reconfigure the agent over UDP: those of the INI key "udpAllow" of
// "conf/app.conf" (addresses and CIDR ranges, IPv4 or IPv6, separated by commas; pure and
// thread-safe once built), and among them the terminal itself only where that key names it.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wholeNumber.hpp"
#include "selfServiceManage/ipAddress.hpp"
#include "selfServiceManage/origins.hpp"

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

  // Whether an entry names this sender itself rather than a range that happens to hold it: an
  // entry of the sender's one address, or one that lies wholly inside 127.0.0.0/8 (or is ::1) and
  // holds it. The terminal's own addresses are let in only when named so.
  bool Names(const sockaddr_storage& sender) const;

 private:
  struct Range {
    int family = 0;  // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};
    int prefix = 0;  // leading bits that must match

    bool holds(const IpAddress& address) const;
    bool insideLoopback() const;  // every address of the range is a loopback address
  };

  bool restricted_ = false;
  std::vector<Range> ranges_;
};

// The terminal's own addresses as senders: the loopback addresses and those of its network cards,
// from which every local user can send. The cards are listed again once their list is a second
// old, so that a flood of datagrams costs at most one listing a second, and a new address counts
// as the terminal's within a second. One owner at a time.
class LocalSenders {
 public:
  using CardLister = std::function<std::vector<std::string>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LocalSenders(CardLister cards = CardAddresses, Clock clock = std::chrono::steady_clock::now);

  // What the sender is when it is the terminal itself ("a loopback address", "an address of this
  // terminal"); none for every other sender.
  std::optional<std::string_view> Kind(const sockaddr_storage& sender);

 private:
  const std::vector<IpAddress>& cards();

  CardLister lister_;
  Clock clock_;
  std::vector<IpAddress> cards_;
  std::optional<std::chrono::steady_clock::time_point> listedAt_;
};

// Why a datagram of this sender is dropped unread, as the rest of "the sender …", or none: a sender
// that `allowed` does not let in, or the terminal itself unless `allowed` names it.
std::optional<std::string> SenderRefusal(const AllowedSenders& allowed, LocalSenders& local,
                                         const sockaddr_storage& sender);

}  // namespace morva::selfServiceManage
