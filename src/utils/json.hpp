#pragma once
// The agent's JSON forms: parsing into the generic form (objects are maps ordered by key bytes, every
// number a double), the writer that every file and request body of the agent uses, and the value
// text form that messages use for values.
//
// All functions are pure and thread-safe.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::utils {

using Json = nlohmann::json;
using JsonMap = Json::object_t;  // std::map: members in ascending byte order of their keys

// Parses a whole text as one JSON value; none when it is not valid JSON.
std::optional<Json> ParseJson(std::string_view text);

// Parses the first JSON value of a text and ignores what follows it; the failure's text otherwise.
std::expected<Json, std::string> DecodeFirstJson(std::string_view text);

// The map of a text that is a JSON object; none for anything else (a list, a plain value, null,
// invalid JSON, no text at all).
std::optional<JsonMap> ParseJsonObject(std::string_view text);

// Why a text is no JSON object, in a few words: "not valid JSON", or "a JSON array is no object"
// (with the type of what it is).
std::string NotAnObjectReason(std::string_view text);

// Member lookups that leave the failure to the caller, who raises its own fault or message.
enum class MemberFault {
  Missing,    // no such member (or the value is no object)
  WrongType,  // the member holds another JSON type
};
std::expected<std::string, MemberFault> TextMember(const JsonMap& object, const std::string& key);
std::expected<std::string, MemberFault> TextMember(const Json& object, const std::string& key);
std::expected<double, MemberFault> NumberMember(const JsonMap& object, const std::string& key);
std::expected<double, MemberFault> NumberMember(const Json& object, const std::string& key);

enum class JsonLayout {
  Compact,   // no blank anywhere
  Indented,  // one member or element a line, one tab a level, "key": value
};

// The agent's JSON text of a value: keys in byte order, "<", ">", "&", U+2028 and U+2029 as \u
// escapes, numbers in their shortest form. Fails for numbers that JSON cannot hold (NaN, infinity).
std::expected<std::string, std::string> MarshalJson(const Json& value, JsonLayout layout = JsonLayout::Compact);

// A number as the JSON writer puts it: shortest round-trip digits, exponent form only below 1e-6
// and from 1e21 up (1e+21, 1.5e-7).
std::string FormatJsonNumber(double value);

// The value text form: texts unchanged, numbers as 12, 0.25, 100000, 1e+06, 1.5e-05, true/false,
// "<nil>" for null, "[a b]" for lists and "map[a:1 b:x]" for objects.
std::string ValueText(const Json& value);
std::string ValueText(const JsonMap& value);
// The value text form of an object, at most `limit` bytes of it (a longer one ends with
// " …(value text cut)"), built without a larger text in between: for log entries of answers that
// may be large.
std::string ValueText(const JsonMap& value, std::size_t limit);
// The value text form for a log entry: keys and texts escaped as base::EscapeForLog does, so a text
// from outside cannot start a line of its own; the same as ValueText for texts without control
// characters or backslashes. A cut never splits a UTF-8 sequence.
std::string LogValueText(const Json& value);
std::string LogValueText(const JsonMap& value, std::size_t limit = std::string::npos - 1);
std::string FormatTextNumber(double value);

}  // namespace morva::utils
