#include "utils/stringUtil.hpp"

#include "base/wholeNumber.hpp"

namespace morva::utils {

JsonMap GetParams(std::string_view text) { return ParseJsonObject(text).value_or(JsonMap{}); }

std::optional<long long> ParseIntegerLiteral(std::string_view text) {
  constexpr base::WholeNumberGrammar<long long> kIniInteger{
      .plus = true, .minus = true, .radix = base::Radix::Prefixed};
  return base::WholeNumberOf(text, kIniInteger);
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
