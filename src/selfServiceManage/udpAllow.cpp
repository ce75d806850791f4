#include "selfServiceManage/udpAllow.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "utils/stringUtil.hpp"

namespace morva::selfServiceManage {
namespace {

std::optional<int> prefixLength(std::string_view text, int bits) {
  return base::WholeNumberOf(text, PrefixLengthGrammar(bits));
}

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
    const int bits = range.family == AF_INET ? 32 : 128;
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

bool AllowedSenders::matches(int family, const std::uint8_t* address) const {
  for (const Range& range : ranges_) {
    if (range.family != family) continue;
    const int whole = range.prefix / 8, rest = range.prefix % 8;
    if (std::memcmp(range.bytes.data(), address, static_cast<std::size_t>(whole)) != 0) continue;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    if (rest == 0 || ((range.bytes[static_cast<std::size_t>(whole)] ^ address[whole]) & mask) == 0) return true;
  }
  return false;
}

bool AllowedSenders::Allows(const sockaddr_storage& sender) const {
  if (!restricted_) return true;
  if (sender.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(sender);
    return matches(AF_INET, reinterpret_cast<const std::uint8_t*>(&v4.sin_addr));
  }
  if (sender.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sender);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return matches(AF_INET, &v6.sin6_addr.s6_addr[12]);
    return matches(AF_INET6, v6.sin6_addr.s6_addr);
  }
  return false;
}

}  // namespace morva::selfServiceManage
