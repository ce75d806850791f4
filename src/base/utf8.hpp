#pragma once
// UTF-8 as the agent checks it, and text from outside made safe for a log line.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/hex.hpp"

namespace morva::base {

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when it is not valid:
// a stray continuation byte, a sequence cut short, an overlong form, a surrogate, or a value
// beyond U+10FFFF.
inline std::size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  const std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && b0 < 0xC2) return 0;                      // overlong
  if (n == 3 && b0 == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
  if (n == 3 && b0 == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
  if (n == 4 && ((b0 == 0xF0 && byte(1) < 0x90) || b0 > 0xF4 || (b0 == 0xF4 && byte(1) >= 0x90))) return 0;
  return n;
}

// What an escape for a log line keeps readable besides printable ASCII.
enum class LogEscape {
  KeepUtf8,     // valid UTF-8: for the agent's log, which is UTF-8
  AsciiQuoted,  // nothing more, and the double quote is escaped too: for request data shown between
                // double quotes on the console, whatever the terminal's encoding
};

// Bytes from outside as they may stand in one log line: control characters, DEL, the bytes `keep`
// does not keep and the backslash itself become \xNN escapes (lower-case hex), so the text can
// neither start a line that looks like an entry of its own nor put binary into the log.
inline std::string EscapeForLog(std::string_view text, LogEscape keep = LogEscape::KeepUtf8) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = keep == LogEscape::KeepUtf8 ? Utf8SequenceLength(text.substr(i)) : 1;
    const bool quoteEscaped = keep == LogEscape::AsciiQuoted && c == '"';
    const bool plain = n > 1 || (c >= 0x20 && c < 0x7f && c != '\\' && !quoteEscaped);
    if (plain) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    out += "\\x";
    AppendHex(out, std::span(&c, 1));
    ++i;
  }
  return out;
}

}  // namespace morva::base
