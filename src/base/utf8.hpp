#pragma once
// UTF-8 as the agent checks it, and text from outside made safe for a log line.
#include <algorithm>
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

// The code point of a valid UTF-8 sequence of `n` bytes at the start of `s` (n from
// Utf8SequenceLength).
inline char32_t Utf8CodePoint(std::string_view s, std::size_t n) {
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  if (n == 1) return byte(0);
  char32_t cp = byte(0) & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

// Valid UTF-8 that still steers a terminal or a reader: the C1 controls (U+0080 to U+009F, NEL and
// CSI among them), the bidirectional controls, which reorder what follows them on the line, and the
// line and paragraph separators.
inline bool SteersTheScreen(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

// What an escape for a log line keeps readable besides printable ASCII.
enum class LogEscape {
  KeepUtf8,     // valid UTF-8: for the agent's log, which is UTF-8
  AsciiQuoted,  // nothing more, and the double quote is escaped too: for request data shown between
                // double quotes on the console, whatever the terminal's encoding
};

// Bytes from outside as they may stand in one log line: control characters, DEL, the bytes `keep`
// does not keep, the characters that SteersTheScreen names and the backslash itself become \xNN
// escapes (lower-case hex, one for each byte), so the text can neither start a line that looks like
// an entry of its own, nor reorder or hide what the line shows, nor put binary into the log.
inline std::string EscapeForLog(std::string_view text, LogEscape keep = LogEscape::KeepUtf8) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = keep == LogEscape::KeepUtf8 ? Utf8SequenceLength(text.substr(i)) : 1;
    const bool quoteEscaped = keep == LogEscape::AsciiQuoted && c == '"';
    const bool plain = n > 1 ? !SteersTheScreen(Utf8CodePoint(text.substr(i), n))
                             : (c >= 0x20 && c < 0x7f && c != '\\' && !quoteEscaped);
    if (plain) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    for (std::size_t end = i + std::max<std::size_t>(n, 1); i < end; ++i) {
      const auto escaped = static_cast<unsigned char>(text[i]);
      out += "\\x";
      AppendHex(out, std::span(&escaped, 1));
    }
  }
  return out;
}

}  // namespace morva::base
