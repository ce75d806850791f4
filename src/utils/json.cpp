#include "utils/json.hpp"

#include <charconv>
#include <cmath>
#include <sstream>
#include <type_traits>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace morva::utils {
namespace {

// Every JSON number of the generic form is a double, also those written without a fraction.
void numbersToDoubles(Json& value) {
  if (value.is_number_integer()) {
    value = value.get<double>();
  } else if (value.is_structured()) {
    for (auto& element : value) numbersToDoubles(element);
  }
}

// The shortest digits that read back to `value`, and the decimal exponent of the first digit.
struct Decimal {
  bool negative = false;
  std::string digits;  // without a point, no leading zero (except for the value zero)
  int exponent = 0;    // value = d.ddd x 10^exponent
};

Decimal shortestDecimal(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, end - buffer);
  Decimal d;
  if (!text.empty() && text[0] == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), d.exponent);
  return d;
}

std::string plainForm(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
  } else if (d.exponent >= n - 1) {
    out += d.digits + std::string(static_cast<std::size_t>(d.exponent - (n - 1)), '0');
  } else {
    out += d.digits.substr(0, d.exponent + 1) + "." + d.digits.substr(d.exponent + 1);
  }
  return out;
}

std::string exponentForm(const Decimal& d, int minimumExponentDigits) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  out += d.exponent < 0 ? "e-" : "e+";
  std::string exponent = std::to_string(std::abs(d.exponent));
  if (static_cast<int>(exponent.size()) < minimumExponentDigits)
    exponent.insert(0, static_cast<std::size_t>(minimumExponentDigits) - exponent.size(), '0');
  return out + exponent;
}

void appendQuoted(std::string_view s, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            base::AppendHex(out, {&c, 1});
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = base::Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";  // a byte that is not UTF-8 cannot be written as it is
      ++i;
      continue;
    }
    std::string_view sequence = s.substr(i, n);
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += n;
  }
  out += '"';
}

struct Writer {
  JsonLayout layout;
  std::string out;
  std::string failure;

  void newline(int depth) {
    if (layout == JsonLayout::Compact) return;
    out += '\n';
    out.append(static_cast<std::size_t>(depth), '\t');
  }

  bool write(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::null: out += "null"; return true;
      case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
      case Json::value_t::string: appendQuoted(value.get_ref<const std::string&>(), out); return true;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float: return writeNumber(value.get<double>());
      case Json::value_t::array: return writeArray(value, depth);
      case Json::value_t::object: return writeObject(value, depth);
      default: failure = "json: unsupported type"; return false;
    }
  }

  bool writeNumber(double number) {
    if (!std::isfinite(number)) {
      failure = "json: unsupported value: " + FormatTextNumber(number);
      return false;
    }
    out += FormatJsonNumber(number);
    return true;
  }

  bool writeArray(const Json& value, int depth) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      if (!write(element, depth + 1)) return false;
    }
    if (!value.empty()) newline(depth);
    out += ']';
    return true;
  }

  bool writeObject(const Json& value, int depth) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.get_ref<const JsonMap&>()) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      appendQuoted(key, out);
      out += layout == JsonLayout::Compact ? ":" : ": ";
      if (!write(member, depth + 1)) return false;
    }
    if (!value.empty()) newline(depth);
    out += '}';
    return true;
  }
};

// Texts nested deeper than this are refused as invalid: every walk over a value recurses once per
// level, and a hostile answer must not exhaust the stack.
constexpr int kMaxDepth = 512;

// Whether the first JSON value of the text opens more than kMaxDepth arrays or objects at once.
bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && --depth <= 0) {
      return false;
    }
  }
  return false;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
long escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int digit = base::HexDigitValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text as the parser should see it: an escape of a lone surrogate (a grammatical JSON string
// that is no Unicode text) becomes "\ufffd", as invalid UTF-8 does when it is written; and a bare
// "-0" becomes "-0.0", which the parser keeps negative (as an integer it would be read as 0). A
// text that needs neither is handed back without a copy.
std::string_view parseableText(std::string_view text, std::string& storage) {
  std::string out;
  std::size_t copied = 0;  // text before this offset is already in `out`
  auto replace = [&](std::size_t from, std::size_t length, std::string_view with) {
    if (out.empty()) out.reserve(text.size() + 16);
    out.append(text.substr(copied, from - copied));
    out.append(with);
    copied = from + length;
  };
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        const long unit = escapedUnit(text, i);
        if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, i + 6))) {
          i += 11;  // a proper pair
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
          replace(i, 6, "\\ufffd");
          i += 5;
        } else {
          ++i;  // the escaped character, whatever it is
        }
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0' &&
               !(i > 0 && (text[i - 1] == 'e' || text[i - 1] == 'E'))) {
      // A minus sign that opens a number (not that of an exponent, as in 1e-0).
      const char next = i + 2 < text.size() ? text[i + 2] : ' ';
      if (next != '.' && next != 'e' && next != 'E' && !(next >= '0' && next <= '9')) replace(i, 2, "-0.0");
      ++i;
    }
  }
  if (copied == 0 && out.empty()) return text;
  out.append(text.substr(copied));
  storage = std::move(out);
  return storage;
}

}  // namespace

std::optional<Json> ParseJson(std::string_view text) {
  if (nestedTooDeep(text)) return std::nullopt;
  std::string storage;
  Json value = Json::parse(parseableText(text, storage), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  numbersToDoubles(value);
  return value;
}

std::expected<Json, std::string> DecodeFirstJson(std::string_view text) {
  if (nestedTooDeep(text))
    return std::unexpected(std::string("JSON nested deeper than ") + std::to_string(kMaxDepth) + " levels");
  std::string storage;
  std::istringstream stream{std::string(parseableText(text, storage))};
  Json value;
  try {
    stream >> value;  // the stream form stops after the first value
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  numbersToDoubles(value);
  return value;
}

std::optional<JsonMap> ParseJsonObject(std::string_view text) {
  auto value = ParseJson(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->get_ref<JsonMap&>());
}

std::expected<std::string, std::string> MarshalJson(const Json& value, JsonLayout layout) {
  Writer writer{layout, {}, {}};
  if (!writer.write(value, 0)) return std::unexpected(writer.failure);
  return std::move(writer.out);
}

std::string FormatJsonNumber(double value) {
  Decimal d = shortestDecimal(value);
  double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) return exponentForm(d, 1);
  return plainForm(d);
}

std::string FormatTextNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  Decimal d = shortestDecimal(value);
  if (value == 0) return d.negative ? "-0" : "0";
  if (d.exponent < -4 || d.exponent >= 6) return exponentForm(d, 2);
  return plainForm(d);
}

namespace {

// The value text form appended to `out`, one piece after the other (no text is built twice), and
// ending early once `out` holds more than `limit` bytes.
struct ValueTextWriter {
  std::string& out;
  std::size_t limit;
  bool forLog = false;  // texts and keys escaped for a log line

  bool full() const { return out.size() > limit; }

  void text(const std::string& t) { out += forLog ? base::EscapeForLog(t) : t; }

  void value(const Json& v) {
    if (full()) return;
    switch (v.type()) {
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
      case Json::value_t::string: text(v.get_ref<const std::string&>()); return;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float: out += FormatTextNumber(v.get<double>()); return;
      case Json::value_t::object: map(v.get_ref<const JsonMap&>()); return;
      case Json::value_t::array:
        out += '[';
        for (std::size_t i = 0; i < v.size() && !full(); ++i) {
          if (i) out += ' ';
          value(v[i]);
        }
        out += ']';
        return;
      default: out += "<nil>"; return;
    }
  }

  void map(const JsonMap& members) {
    out += "map[";
    bool first = true;
    for (const auto& [key, member] : members) {
      if (full()) break;
      if (!first) out += ' ';
      first = false;
      text(key);
      out += ':';
      value(member);
    }
    out += ']';
  }
};

template <class Value>
std::string boundedValueText(const Value& value, std::size_t limit, bool forLog = false) {
  std::string out;
  ValueTextWriter writer{out, limit, forLog};
  if constexpr (std::is_same_v<Value, JsonMap>) {
    writer.map(value);
  } else {
    writer.value(value);
  }
  if (out.size() > limit) {
    // A log line never ends in the middle of a UTF-8 sequence.
    while (forLog && limit > 0 && (static_cast<unsigned char>(out[limit]) & 0xC0) == 0x80) --limit;
    out.resize(limit);
    out += " …(value text cut)";
  }
  return out;
}

}  // namespace

std::string ValueText(const Json& value) { return boundedValueText(value, std::string::npos - 1); }
std::string ValueText(const JsonMap& value) { return boundedValueText(value, std::string::npos - 1); }
std::string ValueText(const JsonMap& value, std::size_t limit) { return boundedValueText(value, limit); }
std::string LogValueText(const Json& value) { return boundedValueText(value, std::string::npos - 1, true); }
std::string LogValueText(const JsonMap& value, std::size_t limit) { return boundedValueText(value, limit, true); }

std::string NotAnObjectReason(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return "not valid JSON";
  return "a JSON " + std::string(parsed->type_name()) + " is no object";
}

namespace {

template <class Value, class Test>
std::expected<Value, MemberFault> memberOf(const JsonMap& object, const std::string& key, Test isWanted) {
  auto found = object.find(key);
  if (found == object.end()) return std::unexpected(MemberFault::Missing);
  if (!isWanted(found->second)) return std::unexpected(MemberFault::WrongType);
  return found->second.get<Value>();
}

template <class Value, class Test>
std::expected<Value, MemberFault> memberOf(const Json& object, const std::string& key, Test isWanted) {
  const JsonMap* map = object.get_ptr<const JsonMap*>();
  if (map == nullptr) return std::unexpected(MemberFault::Missing);
  return memberOf<Value>(*map, key, isWanted);
}

bool isText(const Json& value) { return value.is_string(); }
bool isNumber(const Json& value) { return value.is_number(); }

}  // namespace

std::expected<std::string, MemberFault> TextMember(const JsonMap& object, const std::string& key) {
  return memberOf<std::string>(object, key, isText);
}
std::expected<std::string, MemberFault> TextMember(const Json& object, const std::string& key) {
  return memberOf<std::string>(object, key, isText);
}
std::expected<double, MemberFault> NumberMember(const JsonMap& object, const std::string& key) {
  return memberOf<double>(object, key, isNumber);
}
std::expected<double, MemberFault> NumberMember(const Json& object, const std::string& key) {
  return memberOf<double>(object, key, isNumber);
}

}  // namespace morva::utils
