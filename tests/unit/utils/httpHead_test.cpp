#include "utils/httpHead.hpp"

#include <gtest/gtest.h>

#include "base/ascii.hpp"

namespace morva::utils {
namespace {

using namespace std::chrono_literals;

TEST(HttpHead, AFieldIsTheFirstOfItsNameInAnyCase) {
  const AnswerHead head{.status = 200, .fields = {{"ETag", "\"a\""}, {"Set-Cookie", "1"}, {"etag", "\"b\""}}};
  EXPECT_EQ(head.Field("etag"), "\"a\"");
  EXPECT_EQ(head.Field("SET-COOKIE"), "1");
  EXPECT_EQ(head.Field("Set-Cookie2"), std::nullopt);
  EXPECT_EQ(head.Field("Set-Cooki"), std::nullopt);
}

TEST(HttpHead, TheStatusIsTheNumberAfterTheFirstBlank) {
  const std::pair<std::string_view, long> cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200}, {"HTTP/2 404\r\n", 404}, {"HTTP/1.1 206\r\n", 206}, {"HTTP/1.1 0200 OK\r\n", 200},
      {"HTTP/1.0 2xx\r\n", 2},      {"HTTP/1.1 OK\r\n", 0},  {"HTTP/1.1\r\n", 0},       {"HTTP/1.1  200 OK\r\n", 0},
  };
  for (const auto& [line, status] : cases) EXPECT_EQ(StatusOf(line), status) << line;
}

TEST(HttpHead, ContentRangeIsTheUnitBytesAndThreeNumbersInOrder) {
  const std::pair<std::string_view, std::optional<ContentRange>> cases[] = {
      {"bytes 5-9/10", ContentRange{5, 9, 10}},
      {"bytes 0-0/1", ContentRange{0, 0, 1}},
      {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {"BYTES 5-9/10", ContentRange{5, 9, 10}},
      {" bytes\t 5-9/10 ", ContentRange{5, 9, 10}},
      {"bytes5-9/10", ContentRange{5, 9, 10}},
      {"bytes 9-5/10", std::nullopt},   // the end before the start
      {"bytes 5-10/10", std::nullopt},  // the end past the whole
      {"bytes 5 -9/10", std::nullopt},
      {"bytes 5-9 /10", std::nullopt},
      {"bytes 5-9/10 x", std::nullopt},
      {"bytes 5-/10", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes 5/10-9", std::nullopt},
      {"bytes=5-9/10", std::nullopt},
      {"items 5-9/10", std::nullopt},
      {"bytes", std::nullopt},
      {"", std::nullopt},
      {"bytes 1-9999999999999999999/*", ContentRange{1, 9999999999999999999u, std::nullopt}},
      {"bytes 1-10000000000000000000/*", std::nullopt},  // 20 digits
      {"bytes 00000000000000000001-2/3", std::nullopt},
  };
  for (const auto& [text, range] : cases) EXPECT_EQ(ContentRangeOf(text), range) << text;
}

TEST(HttpHead, TheValidatorIsAStrongETagElseLastModified) {
  const std::string_view date = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    std::optional<std::string> etag, lastModified;
    std::optional<Validator> expected;
  };
  const Case cases[] = {
      {"\"v1\"", std::string(date), Validator{Validator::Kind::ETag, "\"v1\""}},
      {"W/\"v1\"", std::string(date), Validator{Validator::Kind::LastModified, std::string(date)}},
      {"", std::string(date), Validator{Validator::Kind::LastModified, std::string(date)}},
      {std::nullopt, std::string(date), Validator{Validator::Kind::LastModified, std::string(date)}},
      {"W/\"v1\"", std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    AnswerHead head{.status = 200, .fields = {{"Content-Length", "4"}}};
    if (c.etag) head.fields.emplace_back("etag", *c.etag);
    if (c.lastModified) head.fields.emplace_back("last-modified", *c.lastModified);
    EXPECT_EQ(ValidatorOf(head), c.expected) << c.etag.value_or("(no ETag)");
  }
}

TEST(HttpHead, WithoutContentLengthTheSizeIsUnknown) {
  EXPECT_EQ(ContentLengthOf({.status = 200, .fields = {{"Content-Type", "text/plain"}}}), std::nullopt);
  EXPECT_EQ(ContentLengthOf({.status = 200, .fields = {{"content-length", "4000"}}}), 4000u);
}

TEST(HttpHead, RetryAfterIsReadOnlyFromBusyAnswers) {
  const std::time_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    long status;
    std::optional<std::string> field;
    std::optional<std::chrono::seconds> expected;
    std::optional<std::string> date = std::nullopt;  // the answer's Date
  };
  const std::vector<Case> cases = {
      {503, "120", 120s},
      // A date counts from the server's Date, whatever this terminal's clock says; without a Date
      // that reads, from `now`.
      {503, "Sat, 01 Jan 2000 00:02:00 GMT", 120s, "Sat, 01 Jan 2000 00:00:00 GMT"},
      {503, "Tue, 14 Nov 2023 22:15:20 GMT", 60s, "Tue, 14 Nov 2023 22:14:20 GMT"},
      {503, "Tue, 14 Nov 2023 22:15:20 GMT", 0s, "Tue, 14 Nov 2023 22:20:00 GMT"},
      {503, "Tue, 14 Nov 2023 22:15:20 GMT", 120s, "yesterday"},
      {503, "120", 120s, "Sat, 01 Jan 2000 00:00:00 GMT"},
      {429, " 7 ", 7s},
      {503, "0", 0s},
      {503, "Tue, 14 Nov 2023 22:15:20 GMT", 120s},
      {503, "Tue, 14 Nov 2023 22:00:00 GMT", 0s},  // already past
      {503, "12345678901234", 999999999s},
      {503, "-5", std::nullopt},
      {503, "soon", std::nullopt},
      {503, "", std::nullopt},
      {503, std::nullopt, std::nullopt},
      {200, "120", std::nullopt},
      {500, "120", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.field.value_or("(none)") + " Date " + c.date.value_or("(none)"));
    AnswerHead head{.status = c.status, .fields = {{"Server", "x"}}};
    if (c.field) head.fields.emplace_back("retry-after", base::TrimBlanks(*c.field));
    if (c.date) head.fields.emplace_back("date", *c.date);
    EXPECT_EQ(RetryAfterOf(head, now), c.expected);
  }
}

}  // namespace
}  // namespace morva::utils
