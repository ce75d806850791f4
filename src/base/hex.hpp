#pragma once
// Bytes as lower-case hexadecimal text, two digits a byte ("0a1b"), optionally with a separator
// between bytes ("0a:1b"), and the value of one hexadecimal digit.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace morva::base {

inline void AppendHex(std::string& out, std::span<const unsigned char> bytes, std::string_view separator = {}) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
}

inline std::string Hex(std::span<const unsigned char> bytes, std::string_view separator = {}) {
  std::string out;
  out.reserve(bytes.size() * (2 + separator.size()));
  AppendHex(out, bytes, separator);
  return out;
}

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace morva::base
