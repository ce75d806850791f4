/*
 * Checks the hex helpers against literal values: whole byte strings to text, appending to existing
 * text, and single digits back to numbers.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::base {
namespace {

TEST(Hex, TwoLowerCaseDigitsPerByteWithTheSeparatorBetween) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string_view separator;
    std::string_view expected;
  };
  // Zero bytes give no text even with a separator, and a separator may be longer than one
  // character.
  const Case cases[] = {
      {{}, "", ""},
      {{}, ":", ""},
      {{0x00}, "", "00"},
      {{0x0f}, ":", "0f"},  // no separator around a single byte
      {{0x00, 0x09, 0x0a, 0x7f, 0x80, 0xab, 0xff}, "", "00090a7f80abff"},
      {{0xde, 0xad, 0xbe, 0xef}, ":", "de:ad:be:ef"},
      {{0x01, 0x02}, ", ", "01, 02"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.bytes, c.separator), c.expected) << c.expected;
}

TEST(Hex, AppendKeepsWhatIsThere) {
  std::string out = "\\u00";
  const unsigned char control = 0x1f;
  // The single byte is passed as a span of length 1.
  AppendHex(out, {&control, 1});
  EXPECT_EQ(out, "\\u001f");
}

TEST(Hex, DigitValuesOfEitherCase) {
  // The rejected characters sit directly beside the accepted ranges: '/' and ':' around the
  // digits, '@' before 'A', '`' before 'a', and 'g' and 'G' after the last letters.
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1},
                                        {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}};
  for (const auto& [digit, value] : cases) EXPECT_EQ(HexDigitValue(digit), value) << digit;
}

}  // namespace
}  // namespace morva::base
