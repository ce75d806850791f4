#include "utils/httpHead.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/wholeNumber.hpp"

namespace morva::utils {
namespace {

// A size in the head: 19 digits hold every size below 10^19 and never overflow 64 bits.
constexpr base::WholeNumberGrammar<std::uint64_t> kSizeDigits{.mostDigits = 19};

// Whole seconds of "Retry-After": more digits than any pause needs stand for the longest pause.
constexpr base::WholeNumberGrammar<std::chrono::seconds::rep> kRetrySeconds{
    .min = 0, .max = 999999999, .outOfRange = base::OutOfRange::Saturates, .mostDigits = 9};

// Digits too many for a number make no status, as none do.
constexpr base::WholeNumberGrammar<long> kStatusDigits{.min = 0};

std::optional<std::uint64_t> sizeOf(std::string_view text) { return base::WholeNumberOf(text, kSizeDigits); }

std::optional<std::time_t> httpDateOf(const std::string& value) {
  const std::time_t when = curl_getdate(value.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  return when;
}

// The server's own Date is the moment its Retry-After date counts from: both come from its clock,
// so a terminal whose clock is wrong still waits what the server meant.
std::optional<std::chrono::seconds> retryDateOf(const AnswerHead& head, const std::string& value, std::time_t now) {
  const std::optional<std::time_t> when = httpDateOf(value);
  if (!when) return std::nullopt;
  const std::time_t from = httpDateOf(head.Field("Date").value_or("")).value_or(now);
  return std::chrono::seconds(std::max<std::time_t>(0, *when - from));
}

}  // namespace

std::optional<std::string> AnswerHead::Field(std::string_view name) const {
  for (const auto& [fieldName, value] : fields)
    if (base::AsciiEqualNoCase(fieldName, name)) return value;
  return std::nullopt;
}

long StatusOf(std::string_view statusLine) {
  const auto blank = statusLine.find(' ');
  if (blank == std::string_view::npos) return 0;
  const std::string_view rest = statusLine.substr(blank + 1);
  return base::WholeNumberOf(rest.substr(0, rest.find_first_not_of("0123456789")), kStatusDigits).value_or(0);
}

std::optional<std::uint64_t> ContentLengthOf(const AnswerHead& head) {
  return sizeOf(head.Field("Content-Length").value_or(""));
}

std::optional<ContentRange> ContentRangeOf(std::string_view text) {
  text = base::TrimBlanks(text);
  if (text.size() < 6 || base::AsciiLower(text.substr(0, 5)) != "bytes") return std::nullopt;
  text = base::TrimBlanks(text.substr(5));
  const auto dash = text.find('-'), slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto start = sizeOf(text.substr(0, dash));
  auto end = sizeOf(text.substr(dash + 1, slash - dash - 1));
  if (!start || !end || *end < *start) return std::nullopt;
  ContentRange range{*start, *end, std::nullopt};
  if (text.substr(slash + 1) != "*") {
    range.total = sizeOf(text.substr(slash + 1));
    if (!range.total || *end >= *range.total) return std::nullopt;
  }
  return range;
}

std::optional<Validator> ValidatorOf(const AnswerHead& head) {
  if (auto etag = head.Field("ETag"); etag && !etag->empty() && !etag->starts_with("W/"))
    return Validator{Validator::Kind::ETag, *etag};
  if (auto modified = head.Field("Last-Modified"); modified && !modified->empty())
    return Validator{Validator::Kind::LastModified, *modified};
  return std::nullopt;
}

std::optional<Validator> ConditionValidatorOf(const AnswerHead& head) {
  if (auto etag = head.Field("ETag"); etag && !etag->empty()) return Validator{Validator::Kind::ETag, *etag};
  return ValidatorOf(head);
}

std::string ConditionHeaderOf(const Validator& validator) {
  return (validator.kind == Validator::Kind::ETag ? "If-None-Match: " : "If-Modified-Since: ") + validator.value;
}

std::string_view ValidatorKindName(Validator::Kind kind) {
  return kind == Validator::Kind::ETag ? "etag" : "last-modified";
}

std::optional<Validator::Kind> ValidatorKindNamed(std::string_view name) {
  if (name == "etag") return Validator::Kind::ETag;
  if (name == "last-modified") return Validator::Kind::LastModified;
  return std::nullopt;
}

std::optional<std::chrono::seconds> RetryAfterOf(const AnswerHead& head, std::time_t now) {
  if (head.status != 429 && head.status != 503) return std::nullopt;
  auto value = head.Field("Retry-After");
  if (!value || value->empty()) return std::nullopt;
  if (auto seconds = base::WholeNumberOf(*value, kRetrySeconds)) return std::chrono::seconds(*seconds);
  return retryDateOf(head, *value, now);
}

}  // namespace morva::utils
