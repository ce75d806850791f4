#pragma once
// The head of an HTTP answer and what the agent reads from it: the status of a status line, the
// size of the body, the range a partial answer carries, the server's validator of the file, and the
// pause a busy server asks for. Pure functions, safe from any thread.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::utils {

// The head of the answer that a request ended on (after redirects and "100 Continue"): its status
// and its header fields in the order they came.
struct AnswerHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field of this name (ASCII case ignored), without surrounding blanks.
  std::optional<std::string> Field(std::string_view name) const;
};

// The status of a status line ("HTTP/1.1 206 Partial Content" gives 206): the decimal digits right
// after its first blank; 0 without any, or when they are too many for a number.
long StatusOf(std::string_view statusLine);

// The body's size that the answer's Content-Length names: decimal digits only, at most 19 of them.
// None without the field or for any other value.
std::optional<std::uint64_t> ContentLengthOf(const AnswerHead& head);

// The bytes that a partial answer (206) carries, from its Content-Range.
struct ContentRange {
  std::uint64_t start = 0, end = 0;    // of the first and the last byte
  std::optional<std::uint64_t> total;  // the whole file's size; none when the server wrote "*"

  bool operator==(const ContentRange&) const = default;
};

// "bytes START-END/TOTAL" ("bytes" in any case, blanks around it and around the whole; TOTAL may be
// "*"), each number as in ContentLengthOf, with START <= END < TOTAL. None for anything else.
std::optional<ContentRange> ContentRangeOf(std::string_view text);

// What names the version of the file on the server, sent back as "If-Range" when resuming.
struct Validator {
  enum class Kind { ETag, LastModified } kind = Kind::ETag;
  std::string value;

  bool operator==(const Validator&) const = default;
};

// The answer's validator: its ETag unless that is weak ("W/…", which "If-Range" must not carry),
// else its Last-Modified; none without either.
std::optional<Validator> ValidatorOf(const AnswerHead& head);

// The answer's validator for a conditional request, which compares ETags weakly: its ETag, weak
// or strong, else its Last-Modified; none without either.
std::optional<Validator> ConditionValidatorOf(const AnswerHead& head);

// The header line that asks whether the answer that `validator` came with has changed:
// "If-None-Match: TAG" or "If-Modified-Since: DATE".
std::string ConditionHeaderOf(const Validator& validator);

// How files name a validator's kind ("etag", "last-modified"), and back; none for another text.
std::string_view ValidatorKindName(Validator::Kind kind);
std::optional<Validator::Kind> ValidatorKindNamed(std::string_view name);

// How long a server that is too busy (429 or 503) asks to be left alone: its "Retry-After" as a
// number of seconds (more than 9 digits give 999999999) or as an HTTP date, counted from the
// answer's "Date" when that reads as one and from `now` otherwise (a date already past gives 0).
// None for any other status, or without a field that reads as either.
std::optional<std::chrono::seconds> RetryAfterOf(const AnswerHead& head, std::time_t now);

}  // namespace morva::utils
