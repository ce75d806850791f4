#include "softwareControl/appOta/version.hpp"

#include <charconv>
#include <expected>
#include <limits>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "log/log.hpp"

namespace morva::softwareControl {
namespace {

std::vector<std::string_view> splitAtDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

enum class ConversionError { Syntax, Range };

// A whole number: optional sign, decimal digits only, within the signed 64-bit range. On a range
// error the nearest representable value comes with the error.
std::expected<long long, std::pair<ConversionError, long long>> wholeNumber(std::string_view part) {
  bool negative = !part.empty() && part[0] == '-';
  std::string_view digits = !part.empty() && (part[0] == '+' || part[0] == '-') ? part.substr(1) : part;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::unexpected(std::pair{ConversionError::Syntax, 0LL});
  std::string text(negative ? 1 : 0, '-');
  text += digits;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    long long nearest = negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    return std::unexpected(std::pair{ConversionError::Range, nearest});
  }
  return value;
}

}  // namespace

int checkClientVersion(const std::string& currntVersion, const std::string& upVersion) {
  auto current = splitAtDots(currntVersion);
  auto offered = splitAtDots(upVersion);
  if (current.size() != offered.size()) return -1;
  for (std::size_t i = 0; i < current.size(); ++i) {
    auto held = wholeNumber(current[i]);
    if (!held) {
      const char* reason = held.error().first == ConversionError::Range ? "value out of range" : "invalid syntax";
      log::Error("版本号转换失败: parsing \"" + base::EscapeForLog(current[i]) + "\": " + reason);
      return -1;
    }
    // An offered part that is no number counts as 0; one out of range as the nearest limit.
    auto up = wholeNumber(offered[i]);
    long long offeredValue = up ? *up : up.error().second;
    if (offeredValue != *held) return offeredValue > *held ? 1 : -1;
  }
  return 0;
}

}  // namespace morva::softwareControl
