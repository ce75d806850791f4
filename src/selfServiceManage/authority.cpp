#include "selfServiceManage/authority.hpp"

#include "base/ascii.hpp"

namespace morva::selfServiceManage {
namespace {

bool hostCharacterRefused(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == '[' || c == ']' || c == 0x7f;
}

}  // namespace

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
