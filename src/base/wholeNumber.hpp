#pragma once
// Whole numbers read from a text that holds the number alone (no blanks, nothing after it), by a
// grammar that the caller names: the signs it takes, its range, what a number outside the range
// gives, how the digits are written and how many there may be.
#include <charconv>
#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace morva::base {

// What a number outside the grammar's range gives.
enum class OutOfRange {
  Fails,
  Saturates,  // the bound nearest to it, marked as saturated
};

// How the digits are written.
enum class Radix {
  Decimal,   // decimal digits only
  Prefixed,  // "0x" hexadecimal, "0b" binary, "0o" or a leading 0 octal (prefix letters of either
             // case), else decimal; "_" may stand between two digits and after a prefix
};

template <std::integral T>
struct WholeNumberGrammar {
  bool plus = false;   // takes a leading '+'
  bool minus = false;  // takes a leading '-'; "-0" is 0, also where nothing below 0 is in range
  T min = std::numeric_limits<T>::min();
  T max = std::numeric_limits<T>::max();
  OutOfRange outOfRange = OutOfRange::Fails;
  Radix radix = Radix::Decimal;
  std::size_t mostDigits = 0;  // a number written with more digits is out of range; 0: no limit
};

template <std::integral T>
struct WholeNumber {
  T value{};
  bool saturated = false;  // the number lay outside the range, and `value` is the bound nearest to it

  bool operator==(const WholeNumber&) const = default;
};

namespace wholeNumberDetail {

// The digits of a number without its sign and base prefix.
struct Digits {
  std::string_view text;
  int base = 10;
  bool prefixed = false;
};

inline Digits splitPrefix(std::string_view text) {
  if (text.size() < 2 || text[0] != '0') return {text, 10, false};
  switch (text[1]) {
    case 'x':
    case 'X': return {text.substr(2), 16, true};
    case 'b':
    case 'B': return {text.substr(2), 2, true};
    case 'o':
    case 'O': return {text.substr(2), 8, true};
    default: return {text.substr(1), 8, true};  // the 0 is the octal mark; "0" alone is decimal
  }
}

// "_" only between two digits, or between the prefix and a digit.
inline bool underscoresBetweenDigits(const Digits& digits) {
  const std::string_view text = digits.text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') continue;
    const bool afterDigitOrPrefix = i > 0 ? text[i - 1] != '_' : digits.prefixed;
    const bool beforeDigit = i + 1 < text.size() && text[i + 1] != '_';
    if (!afterDigitOrPrefix || !beforeDigit) return false;
  }
  return true;
}

inline std::string withoutUnderscores(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '_') out += c;
  return out;
}

// The digits after the sign, without a prefix and without underscores (kept in `joined` then);
// none when an underscore stands where none may.
inline std::optional<Digits> digitsOf(std::string_view text, Radix radix, std::string& joined) {
  if (radix == Radix::Decimal) return Digits{text};
  Digits digits = splitPrefix(text);
  if (digits.text.find('_') == std::string_view::npos) return digits;
  if (!underscoresBetweenDigits(digits)) return std::nullopt;
  joined = withoutUnderscores(digits.text);
  digits.text = joined;
  return digits;
}

enum class Side { Below, Above };

template <std::integral T>
std::optional<WholeNumber<T>> outside(Side side, const WholeNumberGrammar<T>& grammar) {
  if (grammar.outOfRange == OutOfRange::Fails) return std::nullopt;
  return WholeNumber<T>{side == Side::Below ? grammar.min : grammar.max, true};
}

// The number `magnitude` with its sign, checked against the grammar's range.
template <std::integral T>
std::optional<WholeNumber<T>> inRange(unsigned long long magnitude, bool negative,
                                      const WholeNumberGrammar<T>& grammar) {
  if (!negative) {
    if (std::cmp_greater(magnitude, grammar.max)) return outside(Side::Above, grammar);
    if (std::cmp_less(magnitude, grammar.min)) return outside(Side::Below, grammar);
    return WholeNumber<T>{static_cast<T>(magnitude), false};
  }
  constexpr auto kMostBelowZero = static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1;
  if (magnitude > kMostBelowZero) return outside(Side::Below, grammar);
  const long long value =
      magnitude == kMostBelowZero ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  if (std::cmp_less(value, grammar.min)) return outside(Side::Below, grammar);
  if (std::cmp_greater(value, grammar.max)) return outside(Side::Above, grammar);
  return WholeNumber<T>{static_cast<T>(value), false};
}

}  // namespace wholeNumberDetail

// The number the whole text holds in this grammar; none when it holds none, or when the number
// lies outside the range of a grammar whose out-of-range numbers fail.
template <std::integral T>
std::optional<WholeNumber<T>> ReadWholeNumber(std::string_view text, const WholeNumberGrammar<T>& grammar) {
  static_assert(sizeof(T) <= sizeof(long long), "read into at most 64 bits");
  using namespace wholeNumberDetail;
  const bool negative = grammar.minus && text.starts_with('-');
  if (negative || (grammar.plus && text.starts_with('+'))) text.remove_prefix(1);

  std::string joined;
  const auto digits = digitsOf(text, grammar.radix, joined);
  if (!digits) return std::nullopt;

  // from_chars takes no sign into an unsigned number: the digits alone are left for it.
  unsigned long long magnitude = 0;
  const char* last = digits->text.data() + digits->text.size();
  const auto [end, failure] = std::from_chars(digits->text.data(), last, magnitude, digits->base);
  if (end != last || failure == std::errc::invalid_argument) return std::nullopt;
  const bool tooManyDigits = grammar.mostDigits != 0 && digits->text.size() > grammar.mostDigits;
  if (failure == std::errc::result_out_of_range || tooManyDigits)
    return outside(negative ? Side::Below : Side::Above, grammar);
  return inRange(magnitude, negative, grammar);
}

// ReadWholeNumber's value alone, for callers to whom a saturated number is just its bound.
template <std::integral T>
std::optional<T> WholeNumberOf(std::string_view text, const WholeNumberGrammar<T>& grammar) {
  auto number = ReadWholeNumber(text, grammar);
  if (!number) return std::nullopt;
  return number->value;
}

}  // namespace morva::base
