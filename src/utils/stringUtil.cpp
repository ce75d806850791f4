#include "utils/stringUtil.hpp"

#include <limits>

#include "base/ascii.hpp"

namespace morva::utils {

JsonMap GetParams(std::string_view text) { return ParseJsonObject(text).value_or(JsonMap{}); }

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// "_" may stand only between two digits, or between the base prefix and a digit.
bool underscoresWellPlaced(std::string_view digits, bool hasPrefix) {
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] != '_') continue;
    bool afterDigitOrPrefix = i > 0 ? digits[i - 1] != '_' : hasPrefix;
    bool beforeDigit = i + 1 < digits.size() && digits[i + 1] != '_';
    if (!afterDigitOrPrefix || !beforeDigit) return false;
  }
  return true;
}

}  // namespace

std::optional<long long> ParseIntegerLiteral(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int base = 10;
  bool prefix = false;
  if (text.size() >= 2 && text[0] == '0') {
    char p = base::AsciiLower(text[1]);
    if (p == 'x' || p == 'b' || p == 'o') {
      base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
      prefix = true;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);  // the leading 0 is the octal mark; "0" alone stays a zero below
      prefix = true;
      if (text.empty()) return 0;
    }
  }
  if (text.empty() || !underscoresWellPlaced(text, prefix)) return std::nullopt;
  unsigned long long value = 0;
  const unsigned long long limit = negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
                                            : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (char c : text) {
    if (c == '_') continue;
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    if (value > (limit - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  if (negative) return value == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(value);
  return static_cast<long long>(value);
}

std::string PathError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += ErrnoText(err);
  return out;
}

std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace morva::utils
