#include "base/ascii.hpp"

#include <gtest/gtest.h>

namespace morva::base {
namespace {

TEST(AsciiCase, ChangesTheLettersOnly) {
  struct Case {
    std::string_view text, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"MiXeD 123", "mixed 123", "MIXED 123"},
      // The neighbours of the letter ranges stay as they are.
      {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
      // Bytes above ASCII (UTF-8 here, or Latin-1 letters) are never touched.
      {"\xC3\x84pfel \xC4\xB0", "\xC3\x84pfel \xC4\xB0", "\xC3\x84PFEL \xC4\xB0"},
      {"\xC0\xDE\xE0\xFE", "\xC0\xDE\xE0\xFE", "\xC0\xDE\xE0\xFE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiLower(c.text), c.lower) << c.text;
    EXPECT_EQ(AsciiUpper(c.text), c.upper) << c.text;
  }
  static_assert(AsciiLower('Q') == 'q' && AsciiUpper('q') == 'Q' && AsciiLower('\xC4') == '\xC4');
}

}  // namespace
}  // namespace morva::base
