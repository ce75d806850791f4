#include "selfServiceManage/origins.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/ascii.hpp"
#include "selfServiceManage/ipAddress.hpp"

namespace morva::selfServiceManage {
namespace {

// Browsers write the scheme and host of an origin in lower case; the comparisons follow suit so
// that a configured "LocalHost" still matches.
std::string lower(std::string_view text) { return base::AsciiLower(text); }

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

struct Authority {
  std::string host;  // lower case, without brackets
  bool bracketed = false;
  int port = 80;
};

// "host", "host:port", "[v6]" or "[v6]:port"; none for anything else.
std::optional<Authority> parseAuthority(std::string_view text) {
  Authority out;
  std::string_view host, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    out.bracketed = true;
  } else {
    auto colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == '[' || c == ']' || c == 0x7f)
      return std::nullopt;
  if (!port.empty()) {
    auto number = base::WholeNumberOf(port, kAuthorityPortGrammar);
    if (!number) return std::nullopt;
    out.port = *number;
  }
  out.host = lower(host);
  return out;
}

}  // namespace

std::vector<std::string> CardAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* card = list; card != nullptr; card = card->ifa_next) {
    if (card->ifa_addr == nullptr) continue;
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* address = nullptr;
    if (card->ifa_addr->sa_family == AF_INET) {
      address = &reinterpret_cast<const sockaddr_in*>(card->ifa_addr)->sin_addr;
    } else if (card->ifa_addr->sa_family == AF_INET6) {
      address = &reinterpret_cast<const sockaddr_in6*>(card->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(card->ifa_addr->sa_family, address, text.data(), text.size()) != nullptr)
      out.emplace_back(text.data());
  }
  ::freeifaddrs(list);
  return out;
}

SameOrigin::SameOrigin(std::string configuredHost, int port, CardLister cards)
    : configuredHost_(lower(withoutBrackets(configuredHost))), port_(port), cards_(std::move(cards)) {}

bool SameOrigin::namesThisServer(std::string_view text) const {
  auto authority = parseAuthority(text);
  if (!authority || authority->port != port_) return false;
  const std::string& host = authority->host;
  auto ip = ParseIp(host);
  // An IPv6 address is written in brackets, and only an IPv6 address is.
  if (authority->bracketed != (ip && host.find(':') != std::string::npos)) return false;
  if (host == "localhost" || (!configuredHost_.empty() && host == configuredHost_)) return true;
  if (!ip) return false;
  if (ip->loopback()) return true;
  if (auto configured = ParseIp(configuredHost_); configured && *configured == *ip) return true;
  if (!cards_) return false;
  for (const auto& card : cards_())
    if (auto address = ParseIp(card); address && *address == *ip) return true;
  return false;
}

bool SameOrigin::allows(const std::vector<std::string>& hosts, const std::vector<std::string>& origins) const {
  if (hosts.size() != 1 || !namesThisServer(hosts.front())) return false;
  if (origins.empty()) return true;
  if (origins.size() != 1) return false;
  // An origin is scheme, host and port only: no path, not even "/".
  const std::string origin = lower(origins.front());
  constexpr std::string_view scheme = "http://";
  return origin.starts_with(scheme) && namesThisServer(std::string_view(origin).substr(scheme.size()));
}

}  // namespace morva::selfServiceManage
