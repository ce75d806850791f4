#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace morva::base {
namespace {

TEST(EscapeForLog, ControlBytesAndInvalidUtf8BecomeEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain {\"a\":1}", "plain {\"a\":1}"},
      {"数据 ok", "数据 ok"},
      {"x\n2030-01-01 00:00:00.000\tERROR\tforged", "x\\x0a2030-01-01 00:00:00.000\\x09ERROR\\x09forged"},
      {std::string("a\0b\r\x7f", 5), "a\\x00b\\x0d\\x7f"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xe6\x95", "\\xe6\\x95"},           // a sequence cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"back\\x41", "back\\x5cx41"},        // an escape in the input cannot pass for one of ours
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeForLog(in), out) << in;
}

TEST(EscapeForLog, QuotedAsciiAlsoEscapesEveryByteBeyondAsciiAndTheQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET /index?a=1 HTTP", "GET /index?a=1 HTTP"},
      {"/a\"b\"\\", "/a\\x22b\\x22\\x5c"},
      {"数", "\\xe6\\x95\\xb0"},  // valid UTF-8 too
      {std::string("\x7f\x00\n\xff", 4), "\\x7f\\x00\\x0a\\xff"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeForLog(in, LogEscape::AsciiQuoted), out) << in;
}

}  // namespace
}  // namespace morva::base
