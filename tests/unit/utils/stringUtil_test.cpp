/*
 * Pins how three text helpers treat edge input: malformed integers give an empty optional, text
 * that is not a JSON object gives an empty map, and trimming spares inner blanks.
 */
#include "utils/stringUtil.hpp"

#include <gtest/gtest.h>

namespace morva::utils {
namespace {

TEST(IntegerLiteral, FormsOfAnIniInteger) {
  // A leading zero selects octal, so "010" is 8 while "08765" is refused because 8 is no octal
  // digit. An underscore must be single and followed by a digit, though it may directly follow a
  // base prefix.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"8765", 8765},
      {"010", 8},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0b101", 5},
      {"0o17", 15},
      {"0", 0},
      {"-12", -12},
      {"+12", 12},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"08765", {}},
      {"abc", {}},
      {"", {}},
      {"12a", {}},
      {" 12", {}},
      {"1__0", {}},
      {"_1", {}},
      {"1_", {}},
      {"0x", {}},
      {"0b2", {}},
      {"99999999999999999999", {}},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseIntegerLiteral(text), expected) << text;
}

TEST(GetParamsTest, AnythingButAnObjectIsAnEmptyMap) {
  EXPECT_TRUE(GetParams("[1,2]").empty());
  EXPECT_TRUE(GetParams("").empty());
  EXPECT_TRUE(GetParams("{broken").empty());
  EXPECT_EQ(GetParams(R"({"k":"v"})").at("k"), "v");
}

TEST(TrimSpaceTest, RemovesBlanksTabsAndLineEndsAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t x86_64 \n"), "x86_64");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace(" \n\t"), "");
}

}  // namespace
}  // namespace morva::utils
