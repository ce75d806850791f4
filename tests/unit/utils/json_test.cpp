/*
 * Fixes the exact text forms of JSON values and the inputs the parser accepts or refuses. Text
 * goes through ParseJson, ParseJsonObject or DecodeFirstJson into values whose numbers are
 * doubles. MarshalJson writes them back as JSON, while ValueText and LogValueText give the
 * "map[...]" form. The tests compare whole strings, so a change in key order, escaping or number
 * format shows up here.
 */
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace morva::utils {
namespace {

// One number with its two expected forms: json is the form for JSON output, text the one used in
// value texts.
struct NumberCase {
  double value;
  const char* json;
  const char* text;
};

TEST(JsonNumbers, ShortestFormsInJsonAndValueText) {
  // The two forms change to an exponent at different sizes. JSON stays plain from 1e-6 up to, but
  // not including, 1e21, while the text form already turns 1000000 into 1e+06 and 1.5e-5 into
  // 1.5e-05. The text form also pads the exponent to two digits, where JSON writes 1.5e-7.
  const NumberCase cases[] = {
      {0, "0", "0"},
      {12, "12", "12"},
      {-7, "-7", "-7"},
      {0.25, "0.25", "0.25"},
      {100000, "100000", "100000"},
      {1000000, "1000000", "1e+06"},
      {1234567, "1234567", "1.234567e+06"},
      {6e10, "60000000000", "6e+10"},
      {0.0001, "0.0001", "0.0001"},
      {1.5e-5, "0.000015", "1.5e-05"},
      {1e-6, "0.000001", "1e-06"},
      {1.5e-7, "1.5e-7", "1.5e-07"},
      {1e21, "1e+21", "1e+21"},
      {1e20, "100000000000000000000", "1e+20"},
      {123456789012345680000.0, "123456789012345680000", "1.2345678901234568e+20"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1e-10, "1e-10", "1e-10"},
      {2.5e100, "2.5e+100", "2.5e+100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJsonNumber(c.value), c.json) << c.value;
    EXPECT_EQ(FormatTextNumber(c.value), c.text) << c.value;
  }
}

TEST(JsonParse, EveryNumberBecomesADouble) {
  auto value = ParseJson(R"({"a": 1, "b": [2, 3.5], "c": {"d": 12345678901234567890}})");
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)["a"].is_number_float());
  EXPECT_TRUE((*value)["b"][0].is_number_float());
  EXPECT_TRUE((*value)["c"]["d"].is_number_float());
  // The large integer does not fit a double exactly, so it comes back as its 17 shortest digits
  // followed by zeros.
  EXPECT_EQ(MarshalJson(*value).value(), R"({"a":1,"b":[2,3.5],"c":{"d":12345678901234567000}})");
}

TEST(JsonParse, OnlyObjectsGiveAMap) {
  // "{} {}" starts with a valid object but is refused because more follows it; DecodeFirstJson is
  // the one that ignores the rest.
  for (const char* text : {"[]", "null", "", "12", "\"x\"", "{", "{} {}", "garbage"}) {
    EXPECT_FALSE(ParseJsonObject(text)) << text;
  }
  auto empty = ParseJsonObject("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(JsonParse, NestingDeeperThanTheLimitIsRefusedNotACrash) {
  // A parser that recurses for each bracket without a limit could exhaust the stack on 100000
  // levels. The 500 levels below must still be accepted, so the limit lies between the two.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(ParseJson(deep));
  EXPECT_FALSE(DecodeFirstJson(deep));
  std::string fine = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(ParseJson(fine));
  EXPECT_TRUE(
      ParseJsonObject(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\""})"));
}

TEST(JsonParse, DecodeFirstValueIgnoresWhatFollows) {
  auto value = DecodeFirstJson("{\"a\":\"b\"}\ntrailing garbage");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["a"], "b");
  EXPECT_FALSE(DecodeFirstJson("not json"));
  EXPECT_FALSE(DecodeFirstJson(""));
}

TEST(JsonParse, LoneSurrogateEscapesBecomeTheReplacementCharacter) {
  // A half without its partner becomes U+FFFD and its neighbours survive: of two high halves
  // before a low one, the first is replaced and the second forms the pair. The last expected text
  // is split in two because a hex escape would otherwise take the A as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":"x\ud83dy"})", "x\xEF\xBF\xBDy"},
      {R"({"a":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"a":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},  // a pair stays one character
      {R"({"a":"\ud83d\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"({"a":"\\ud83d"})", "\\ud83d"},  // an escaped backslash, no escape
      {R"({"a":"\ud83d\u0041"})",
       "\xEF\xBF\xBD"
       "A"},
  };
  for (const auto& [text, value] : cases) {
    auto parsed = ParseJsonObject(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->at("a"), value) << text;
    EXPECT_TRUE(DecodeFirstJson(text)) << text;
  }
  // The rest of an answer is not lost for one bad member.
  auto answer = ParseJsonObject(R"({"list":[1,2],"note":"\ud800"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("list").size(), 2u);
}

TEST(JsonParse, NegativeZeroStaysNegativeThroughReadAndWrite) {
  for (const char* text : {"[-0]", "[-0.0]", "[-0e4]", "[ -0 ]"}) {
    auto parsed = ParseJson(text);
    ASSERT_TRUE(parsed) << text;
    // -0.0 compares equal to 0.0, so only the sign bit can tell them apart.
    EXPECT_TRUE(std::signbit(parsed->at(0).get<double>())) << text;
    EXPECT_EQ(MarshalJson(*parsed).value(), "[-0]") << text;
  }
  // Other numbers with a zero after the sign are untouched.
  EXPECT_EQ(MarshalJson(*ParseJson("[-0.5,1e-0,1E-05,-0e-0,\"-0\"]")).value(), "[-0.5,1,0.00001,-0,\"-0\"]");
}

TEST(JsonWrite, KeysInByteOrderAndEscapes) {
  Json value = Json::object();
  // The keys are inserted out of order on purpose. Byte order puts "B" (0x42) before "a" (0x61),
  // and <, >, & and the separators U+2028 and U+2029 must come out as escapes although JSON allows
  // them as they are.
  value["b"] = "x<y>&z";
  value["a"] = "line\u2028sep\u2029end";
  value["B"] = "quote\" back\\ tab\t nl\n cr\r bell\x07";
  value["\xC3\xA9"] = true;  // é sorts after every ASCII key
  EXPECT_EQ(MarshalJson(value).value(),
            "{\"B\":\"quote\\\" back\\\\ tab\\t nl\\n cr\\r bell\\u0007\","
            "\"a\":\"line\\u2028sep\\u2029end\",\"b\":\"x\\u003cy\\u003e\\u0026z\",\"\xC3\xA9\":true}");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(MarshalJson(Json("a\xFF"
                             "b"))
                .value(),
            "\"a\\ufffdb\"");
}

TEST(JsonWrite, IndentedWithOneTabPerLevel) {
  auto value = ParseJson(R"({"z":{"y":[1,{"x":null}],"e":{},"l":[]},"a":"t"})");
  ASSERT_TRUE(value);
  // Empty objects and arrays stay on one line as {} and [], while the others put each member on a
  // line of its own.
  EXPECT_EQ(MarshalJson(*value, JsonLayout::Indented).value(),
            "{\n\t\"a\": \"t\",\n\t\"z\": {\n\t\t\"e\": {},\n\t\t\"l\": [],\n\t\t\"y\": [\n\t\t\t1,\n"
            "\t\t\t{\n\t\t\t\t\"x\": null\n\t\t\t}\n\t\t]\n\t}\n}");
}

TEST(JsonWrite, NumbersThatJsonCannotHoldFail) {
  EXPECT_FALSE(MarshalJson(Json(std::numeric_limits<double>::quiet_NaN())));
  // One such number inside an array makes the whole value fail, so no partial text is returned.
  EXPECT_FALSE(MarshalJson(Json::array({std::numeric_limits<double>::infinity()})));
}

TEST(ValueTextForm, EveryKindOfValue) {
  auto value = ParseJson(R"({"b":"x","a":1,"l":["a","b",2],"m":{},"n":null,"t":true,"f":false})");
  ASSERT_TRUE(value);
  EXPECT_EQ(ValueText(*value), "map[a:1 b:x f:false l:[a b 2] m:map[] n:<nil> t:true]");
  EXPECT_EQ(ValueText(Json()), "<nil>");
  EXPECT_EQ(ValueText(Json::array()), "[]");
  EXPECT_EQ(ValueText(JsonMap{}), "map[]");
}

TEST(ValueTextForm, ABoundedTextStopsAtItsLimit) {
  JsonMap records{{"a", Json{{"name", std::string(100, 'x')}}}, {"b", 1}};
  EXPECT_EQ(ValueText(records, 1000), ValueText(records));
  // The part before the blank is exactly 20 bytes, 15 up to "name:" and five x. The note about the
  // cut comes on top of the limit.
  EXPECT_EQ(ValueText(records, 20), "map[a:map[name:xxxxx …(value text cut)");
}

TEST(ValueTextForm, TheLogFormEscapesKeysAndTextsOnly) {
  // Keys and texts from outside cannot start a line of their own; the form's own characters and
  // readable UTF-8 stay as they are, while the plain form (for files and answers) keeps every byte.
  Json hostile = Json::parse(R"({"x\n2030-01-01\tERROR":["a\\b","名称\r"],"n":1.5,"ok":"plain"})");
  // The backslash itself becomes \x5c, so an escape made by the log form cannot be confused with
  // the same characters in the data.
  EXPECT_EQ(LogValueText(hostile), R"(map[n:1.5 ok:plain x\x0a2030-01-01\x09ERROR:[a\x5cb 名称\x0d]])");
  EXPECT_EQ(ValueText(hostile), "map[n:1.5 ok:plain x\n2030-01-01\tERROR:[a\\b 名称\r]]");
  JsonMap ordinary{{"name", "软件 1.2"}, {"list", Json::array({1, "a"})}};
  EXPECT_EQ(LogValueText(ordinary), ValueText(ordinary));
  // A cut counts the escaped bytes and never splits a UTF-8 sequence.
  EXPECT_EQ(LogValueText(JsonMap{{"a", "\n\n\n"}}, 10), R"(map[a:\x0a …(value text cut))");
  // "map[a:" takes 6 of the 8 bytes and the next character needs 3, so it is left out whole and
  // the text ends below the limit.
  EXPECT_EQ(LogValueText(JsonMap{{"a", "名称"}}, 8), "map[a: …(value text cut)");
}

}  // namespace
}  // namespace morva::utils
