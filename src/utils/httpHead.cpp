#include "utils/httpHead.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"

namespace morva::utils {
namespace {

std::optional<std::uint64_t> sizeOf(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::chrono::seconds> retryDateOf(const std::string& value, std::time_t now) {
  const std::time_t when = curl_getdate(value.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  return std::chrono::seconds(std::max<std::time_t>(0, when - now));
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
  long status = 0;
  for (std::size_t i = blank + 1; i < statusLine.size() && std::isdigit(static_cast<unsigned char>(statusLine[i])); ++i)
    status = status * 10 + (statusLine[i] - '0');
  return status;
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

std::optional<std::chrono::seconds> RetryAfterOf(const AnswerHead& head, std::time_t now) {
  if (head.status != 429 && head.status != 503) return std::nullopt;
  auto value = head.Field("Retry-After");
  if (!value || value->empty()) return std::nullopt;
  if (std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More digits than any pause needs would only overflow.
    if (value->size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stoll(*value));
  }
  return retryDateOf(*value, now);
}

}  // namespace morva::utils
