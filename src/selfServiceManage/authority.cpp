#include "selfServiceManage/authority.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/ascii.hpp"

namespace morva::selfServiceManage {
namespace {

bool hostCharacterRefused(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == '[' || c == ']' || c == 0x7f;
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
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), v6.s6_addr + 12, 4);
  } else {
    ip.family = AF_INET6;
    std::memcpy(ip.bytes.data(), v6.s6_addr, 16);
  }
  return ip;
}

std::optional<Authority> ParseAuthority(std::string_view text) {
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
    if (hostCharacterRefused(c)) return std::nullopt;
  if (!port.empty()) {
    auto number = base::WholeNumberOf(port, kAuthorityPortGrammar);
    if (!number) return std::nullopt;
    out.port = *number;
  }
  out.host = base::AsciiLower(host);
  return out;
}

}  // namespace morva::selfServiceManage
