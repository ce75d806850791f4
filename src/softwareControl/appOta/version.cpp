#include "softwareControl/appOta/version.hpp"

#include <expected>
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

// A part as kVersionPartGrammar reads it. On a range error the nearest representable value comes
// with the error.
std::expected<long long, std::pair<ConversionError, long long>> wholeNumber(std::string_view part) {
  auto number = base::ReadWholeNumber(part, kVersionPartGrammar);
  if (!number) return std::unexpected(std::pair{ConversionError::Syntax, 0LL});
  if (number->saturated) return std::unexpected(std::pair{ConversionError::Range, number->value});
  return number->value;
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
