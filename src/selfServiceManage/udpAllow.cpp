#include "selfServiceManage/udpAllow.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "utils/stringUtil.hpp"

namespace morva::selfServiceManage {
namespace {

using namespace std::chrono_literals;

// How long a listing of the cards counts as the terminal's addresses: addresses change seldom (a
// lease, a VPN coming up), and a flood then costs one listing a second rather than one a datagram.
constexpr auto kCardsFresh = 1s;

std::optional<int> prefixLength(std::string_view text, int bits) {
  return base::WholeNumberOf(text, PrefixLengthGrammar(bits));
}

int bitsOf(int family) { return family == AF_INET ? 32 : 128; }

}  // namespace

AllowedSenders AllowedSenders::Parse(std::string_view list, std::vector<std::string>* rejected) {
  AllowedSenders senders;
  for (const std::string& entry : EntriesOf(list)) {
    senders.restricted_ = true;

    std::string address = entry.substr(0, entry.find('/'));
    Range range;
    if (::inet_pton(AF_INET, address.c_str(), range.bytes.data()) == 1) {
      range.family = AF_INET;
    } else if (::inet_pton(AF_INET6, address.c_str(), range.bytes.data()) == 1) {
      range.family = AF_INET6;
    }
    const int bits = bitsOf(range.family);
    std::optional<int> prefix = bits;
    if (auto slash = entry.find('/'); slash != std::string::npos)
      prefix = prefixLength(std::string_view(entry).substr(slash + 1), bits);
    if (range.family == 0 || !prefix) {
      if (rejected) rejected->push_back(entry);
      continue;
    }
    range.prefix = *prefix;
    senders.ranges_.push_back(range);
  }
  return senders;
}

std::vector<std::string> AllowedSenders::EntriesOf(std::string_view list) {
  std::vector<std::string> entries;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = utils::TrimSpace(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

bool AllowedSenders::Range::holds(const IpAddress& address) const {
  if (family != address.family) return false;
  const int whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(bytes.data(), address.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return rest == 0 ||
         ((bytes[static_cast<std::size_t>(whole)] ^ address.bytes[static_cast<std::size_t>(whole)]) & mask) == 0;
}

bool AllowedSenders::Range::insideLoopback() const {
  if (family == AF_INET) return prefix >= 8 && bytes[0] == 127;
  return prefix == 128 && IpAddress{family, bytes}.loopback();
}

bool AllowedSenders::Allows(const sockaddr_storage& sender) const {
  if (!restricted_) return true;
  auto address = IpOf(sender);
  return address && std::ranges::any_of(ranges_, [&](const Range& range) { return range.holds(*address); });
}

bool AllowedSenders::Names(const sockaddr_storage& sender) const {
  auto address = IpOf(sender);
  if (!address) return false;
  return std::ranges::any_of(ranges_, [&](const Range& range) {
    const bool single = range.prefix == bitsOf(range.family);
    return range.holds(*address) && (single || (address->loopback() && range.insideLoopback()));
  });
}

LocalSenders::LocalSenders(CardLister cards, Clock clock) : lister_(std::move(cards)), clock_(std::move(clock)) {}

const std::vector<IpAddress>& LocalSenders::cards() {
  const auto now = clock_();
  if (listedAt_ && now - *listedAt_ < kCardsFresh) return cards_;
  listedAt_ = now;
  cards_.clear();
  for (const auto& text : lister_())
    if (auto address = ParseIp(text)) cards_.push_back(*address);
  return cards_;
}

std::optional<std::string_view> LocalSenders::Kind(const sockaddr_storage& sender) {
  auto address = IpOf(sender);
  if (!address) return std::nullopt;
  if (address->loopback()) return "a loopback address";
  const std::vector<IpAddress>& own = cards();
  if (std::ranges::find(own, *address) != own.end()) return "an address of this terminal";
  return std::nullopt;
}

std::optional<std::string> SenderRefusal(const AllowedSenders& allowed, LocalSenders& local,
                                         const sockaddr_storage& sender) {
  if (!allowed.Allows(sender)) return std::string("is not in udpAllow");
  auto kind = local.Kind(sender);
  if (!kind || allowed.Names(sender)) return std::nullopt;
  auto address = IpOf(sender);
  return fmt::format("is {}, from which every local user can send; to let it in, name it in udpAllow (udpAllow = {})",
                     *kind, IpText(*address));
}

}  // namespace morva::selfServiceManage
