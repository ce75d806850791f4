#include "base/wholeNumber.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <string>

#include "file_do/init.hpp"
#include "selfServiceManage/httpRest.hpp"
#include "selfServiceManage/origins.hpp"
#include "selfServiceManage/udpAllow.hpp"
#include "softwareControl/appOta/version.hpp"
#include "utils/httpHead.hpp"
#include "utils/stringUtil.hpp"

namespace morva::base {
namespace {

// Each grammar the agent reads whole numbers with, through its caller's function where that is
// public and through the parser with the caller's grammar otherwise. A reading is shown as its
// value, "-" for none, or "sat " and the bound of a saturated one.
using Reading = std::function<std::string(std::string_view)>;

template <class T>
std::string shown(std::optional<T> value) {
  return value ? std::to_string(*value) : std::string("-");
}

template <class T>
Reading through(const WholeNumberGrammar<T>& grammar) {
  return [grammar](std::string_view text) { return shown(WholeNumberOf(text, grammar)); };
}

const Reading kBindPort = through(selfServiceManage::kBindPortGrammar);
const Reading kAuthorityPort = through(selfServiceManage::kAuthorityPortGrammar);
const Reading kPrefixOfIpv4 = through(selfServiceManage::PrefixLengthGrammar(32));
const Reading kPrefixOfIpv6 = through(selfServiceManage::PrefixLengthGrammar(128));

const Reading kVersionPart = [](std::string_view text) {
  auto number = ReadWholeNumber(text, softwareControl::kVersionPartGrammar);
  if (!number) return std::string("-");
  return (number->saturated ? "sat " : "") + std::to_string(number->value);
};

const Reading kDownloadRate = [](std::string_view text) { return shown(file_do::DownloadRateOf(text)); };
const Reading kPollJitter = [](std::string_view text) { return shown(file_do::PollJitterOf(text)); };

const Reading kContentLength = [](std::string_view text) {
  return shown(utils::ContentLengthOf({.status = 200, .fields = {{"Content-Length", std::string(text)}}}));
};

const Reading kRetryAfter = [](std::string_view text) {
  auto pause = utils::RetryAfterOf({.status = 503, .fields = {{"Retry-After", std::string(text)}}}, 0);
  return pause ? std::to_string(pause->count()) : std::string("-");
};

const Reading kStatus = [](std::string_view text) {
  return std::to_string(utils::StatusOf("HTTP/1.1 " + std::string(text)));
};

const Reading kIniInteger = [](std::string_view text) { return shown(utils::ParseIntegerLiteral(text)); };

TEST(WholeNumber, TheEdgesTellTheGrammarsApart) {
  struct Column {
    std::string_view name;
    const Reading& read;
  };
  const std::array<Column, 10> columns = {{{"bind", kBindPort},
                                           {"authority", kAuthorityPort},
                                           {"prefix", kPrefixOfIpv4},
                                           {"version", kVersionPart},
                                           {"rate", kDownloadRate},
                                           {"jitter", kPollJitter},
                                           {"length", kContentLength},
                                           {"retry", kRetryAfter},
                                           {"status", kStatus},
                                           {"ini", kIniInteger}}};
  struct Row {
    std::string_view text;
    std::array<std::string_view, 10> expected;
  };
  // bind, authority, prefix and version are their grammars alone: Bind itself takes "" as 0.
  // clang-format off
  const Row rows[] = {
      //                                 bind  authority prefix version  rate   jitter length retry  status  ini
      {"1",                             {"1",  "1",      "1",   "1",     "1",   "1",   "1",   "1",   "1",    "1"}},
      {"+1",                            {"-",  "-",      "-",   "1",     "-",   "-",   "-",   "-",   "0",    "1"}},
      {"-0",                            {"0",  "-",      "0",   "0",     "-",   "0",   "-",   "-",   "0",    "0"}},
      {"-1",                            {"-",  "-",      "-",   "-1",    "-",   "-",   "-",   "-",   "0",    "-1"}},
      {"0x1f",                          {"-",  "-",      "-",   "-",     "-",   "-",   "-",   "-",   "0",    "31"}},
      {"010",                           {"10", "10",     "10",  "10",    "10",  "10",  "10",  "10",  "10",   "8"}},
      {"1_000",                         {"-",  "-",      "-",   "-",     "-",   "-",   "-",   "-",   "1",    "1000"}},
      {"",                              {"-",  "-",      "-",   "-",     "0",   "0",   "-",   "-",   "0",    "-"}},
      {" 1",                            {"-",  "-",      "-",   "-",     "-",   "-",   "-",   "-",   "0",    "-"}},
      {"1 ",                            {"-",  "-",      "-",   "-",     "-",   "-",   "-",   "-",   "1",    "-"}},
      {"4k",                            {"-",  "-",      "-",   "-",     "4096", "-",  "-",   "-",   "4",    "-"}},
      {"00000000000000000001",          {"1",  "1",      "1",   "1",     "1",   "1",   "-",   "999999999", "1", "1"}},
      {"99999999999999999999",          {"-",  "-",      "-",   "sat 9223372036854775807", "-", "-", "-", "999999999", "0", "-"}},
  };
  // clang-format on
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i)
      EXPECT_EQ(columns[i].read(row.text), row.expected[i]) << columns[i].name << " of \"" << row.text << "\"";
  }
}

TEST(WholeNumber, EachGrammarsBoundsAndOnePast) {
  struct Row {
    const Reading& grammar;
    std::string_view text, expected;
  };
  // A status is a long, as libcurl gives it: 32 bits on 32-bit ARM, 64 elsewhere.
  const std::string longMax = std::to_string(std::numeric_limits<long>::max());
  const std::string longPastMax = std::to_string(static_cast<unsigned long>(std::numeric_limits<long>::max()) + 1);
  const Row rows[] = {
      {kBindPort, "0", "0"},
      {kBindPort, "65535", "65535"},
      {kBindPort, "65536", "-"},
      {kAuthorityPort, "0", "-"},
      {kAuthorityPort, "65535", "65535"},
      {kAuthorityPort, "65536", "-"},
      {kPrefixOfIpv4, "32", "32"},
      {kPrefixOfIpv4, "33", "-"},
      {kPrefixOfIpv6, "128", "128"},
      {kPrefixOfIpv6, "129", "-"},
      {kVersionPart, "9223372036854775807", "9223372036854775807"},
      {kVersionPart, "+9223372036854775808", "sat 9223372036854775807"},
      {kVersionPart, "-9223372036854775808", "-9223372036854775808"},
      {kVersionPart, "-9223372036854775809", "sat -9223372036854775808"},
      {kVersionPart, "+", "-"},
      {kVersionPart, "+-1", "-"},
      {kDownloadRate, "18446744073709551615", "18446744073709551615"},
      {kDownloadRate, "18446744073709551616", "-"},
      {kDownloadRate, "16G", "17179869184"},
      {kDownloadRate, "17179869183G", "18446744072635809792"},  // 2^64 - 2^30
      {kDownloadRate, "17179869184G", "-"},                     // 2^64
      {kDownloadRate, "1K", "1024"},
      {kDownloadRate, "2m", "2097152"},
      {kDownloadRate, "k", "-"},
      {kPollJitter, "50", "50"},
      {kPollJitter, "51", "-"},
      {kContentLength, "9999999999999999999", "9999999999999999999"},  // 19 digits
      {kContentLength, "+1", "-"},
      {kRetryAfter, "999999999", "999999999"},
      {kRetryAfter, "1000000000", "999999999"},
      {kRetryAfter, "0000000001", "999999999"},  // the number of digits counts, not the value
      {kStatus, longMax, longMax},
      {kStatus, longPastMax, "0"},
      {kIniInteger, "9223372036854775807", "9223372036854775807"},
      {kIniInteger, "9223372036854775808", "-"},
      {kIniInteger, "-9223372036854775808", "-9223372036854775808"},
      {kIniInteger, "-9223372036854775809", "-"},
      {kIniInteger, "0x7fffffffffffffff", "9223372036854775807"},
      {kIniInteger, "0x8000000000000000", "-"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.grammar(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace morva::base
