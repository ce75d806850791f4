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
      // Characters that steer the screen, each byte of them escaped; their neighbours stay.
      {"a\u0085b\u009b2J\u0080", "a\\xc2\\x85b\\xc2\\x9b2J\\xc2\\x80"},    // NEL, CSI, the first C1
      {"¡\u00a0", "¡\u00a0"},                                              // just past the C1 controls
      {"x\u202ecod.exe\u202c", "x\\xe2\\x80\\xaecod.exe\\xe2\\x80\\xac"},  // RLO ... PDF
      {"\u061c\u200e\u200f\u202a\u2066\u2069",
       "\\xd8\\x9c\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x80\\xaa\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"1\u20282\u20293", "1\\xe2\\x80\\xa82\\xe2\\x80\\xa93"},
      {"\u200d\u2065\u206a", "\u200d\u2065\u206a"},  // beside the bidirectional controls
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
