#include "selfServiceManage/serverAllow.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "selfServiceManage/udpAllow.hpp"

namespace morva::selfServiceManage {
namespace {

constexpr std::string_view kForm = "must be http:// or https:// followed by a host, an optional port and path";

// A path is appended to with the agent's own paths; what a browser or libcurl would read as a
// query, a fragment or an escape has no place in it.
bool pathCharacterRefused(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '?' || c == '#' || c == '\\' || c == '%';
}

bool isIpv6Literal(const Authority& authority) {
  return authority.host.find(':') != std::string::npos && ParseIp(authority.host).has_value();
}

// A bracket holds an IPv6 address, and an IPv6 address needs one.
bool bracketsFit(const Authority& authority) { return authority.bracketed == isIpv6Literal(authority); }

bool sameAddress(const PlatformAddress& a, const PlatformAddress& b) {
  return a.scheme == b.scheme && a.authority.host == b.authority.host && a.port() == b.port() && a.path == b.path;
}

// IPv4 as libcurl also reads it: the dotted quad, and the older forms with fewer parts, hex and
// octal (127.1, 0x7f.0.0.1, 2130706433).
std::optional<IpAddress> anyIpv4Form(const std::string& host) {
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) == 0) return std::nullopt;
  IpAddress ip;
  ip.family = AF_INET;
  std::memcpy(ip.bytes.data(), &v4, 4);
  return ip;
}

}  // namespace

bool PlatformAddress::local() const {
  std::string host = authority.host;
  if (host.ends_with('.')) host.pop_back();  // "localhost." is localhost
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = authority.bracketed ? ParseIp(host) : anyIpv4Form(host);
  return ip && (ip->loopback() || ip->unspecified());
}

std::expected<PlatformAddress, std::string> ParsePlatformAddress(std::string_view text) {
  auto refuse = [&] { return std::unexpected("\"" + std::string(text) + "\": an address " + std::string(kForm)); };
  PlatformAddress address;
  std::string_view rest;
  if (text.starts_with("http://")) {
    address.scheme = "http";
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    address.scheme = "https";
    rest = text.substr(8);
  } else {
    return refuse();
  }
  const auto slash = rest.find('/');
  auto authority = ParseAuthority(rest.substr(0, slash));
  if (!authority || !bracketsFit(*authority)) return refuse();
  address.authority = std::move(*authority);
  if (slash != std::string_view::npos) address.path = std::string(rest.substr(slash));
  if (std::ranges::any_of(address.path, pathCharacterRefused)) return refuse();
  // Host names are letters, digits, "-", "." and "_"; anything else is a literal's or nothing.
  const std::string& host = address.authority.host;
  if (!address.authority.bracketed && !std::ranges::all_of(host, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
      }))
    return refuse();
  return address;
}

ServerAllow ServerAllow::Parse(std::string_view list, std::vector<std::string>* rejected) {
  ServerAllow allow;
  for (const std::string& entry : AllowedSenders::EntriesOf(list)) {
    if (entry == "*") {
      allow.everything_ = true;
      continue;
    }
    if (entry.find("://") != std::string::npos) {
      if (auto address = ParsePlatformAddress(entry)) {
        allow.addresses_.push_back(std::move(*address));
      } else if (rejected != nullptr) {
        rejected->push_back(entry);
      }
      continue;
    }
    const bool below = entry.starts_with("*.");
    auto parsed = ParsePlatformAddress("http://" + entry.substr(below ? 2 : 0));
    if (!parsed || !parsed->path.empty() || (below && parsed->authority.bracketed)) {
      if (rejected != nullptr) rejected->push_back(entry);
      continue;
    }
    allow.hosts_.push_back({parsed->authority.host, below, parsed->authority.port.value_or(0)});
  }
  return allow;
}

std::vector<std::string> ServerAllow::OpenToLocalUsers(std::string_view list) {
  std::vector<std::string> open;
  for (const std::string& entry : AllowedSenders::EntriesOf(list)) {
    if (entry == "*") {
      open.push_back(entry);
      continue;
    }
    if (entry.find("://") != std::string::npos || entry.starts_with("*.")) continue;
    auto parsed = ParsePlatformAddress("http://" + entry);
    if (parsed && parsed->path.empty() && !parsed->authority.port && parsed->local()) open.push_back(entry);
  }
  return open;
}

bool ServerAllow::Admits(const PlatformAddress& address) const {
  if (everything_) return true;
  if (std::ranges::any_of(addresses_, [&](const PlatformAddress& allowed) { return sameAddress(allowed, address); }))
    return true;
  const std::string& host = address.authority.host;
  return std::ranges::any_of(hosts_, [&](const HostEntry& entry) {
    if (entry.port != 0 && entry.port != address.port()) return false;
    if (!entry.below) return host == entry.host;
    return host.size() > entry.host.size() + 1 && host.ends_with("." + entry.host);
  });
}

}  // namespace morva::selfServiceManage
