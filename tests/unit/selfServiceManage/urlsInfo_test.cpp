// The offered platform addresses: the server's list or the built-in entry, with the address in use
// marked, and the tests that getRemotDomains makes of the server's answer.
#include "selfServiceManage/urlsInfo.hpp"

#include <gtest/gtest.h>

#include "file_do/init.hpp"
#include "support/agent_state.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "utils/httpUtil.hpp"

namespace morva::selfServiceManage {
namespace {

using utils::Json;

Json entry(const std::string& text, const std::string& value) { return Json{{"text", text}, {"value", value}}; }

TEST(OfferedAddresses, MarkTheAddressInUseOrAppendIt) {
  const std::string a = "http://192.0.2.1:8099", b = "http://192.0.2.2:8099", c = "http://192.0.2.3:8099";
  const ServiceDic fallback{"默认平台", "http://192.0.2.100:8000", false};
  const ServiceDic fallbackInUse{fallback.Name, fallback.URL, true};
  struct Case {
    std::string label;
    std::optional<Json> remote;
    std::string current;
    std::vector<ServiceDic> expected;
  };
  const Json ab = Json::array({entry("A", a), entry("B", b)});
  const std::vector<Case> cases = {
      {"second entry in use", ab, b, {{"A", a, false}, {"B", b, true}}},
      {"an address not offered is appended", ab, c, {{"A", a, false}, {"B", b, false}, {"", c, true}}},
      {"no address in use: nothing appended", ab, "", {{"A", a, false}, {"B", b, false}}},
      {"equal values are all marked", Json::array({entry("A", b), entry("B", b)}), b, {{"A", b, true}, {"B", b, true}}},
      {"byte for byte", ab, b + "/", {{"A", a, false}, {"B", b, false}, {"", b + "/", true}}},
      {"no list, the built-in address in use", std::nullopt, fallback.URL, {fallbackInUse}},
      {"no list, another address", std::nullopt, c, {fallback, {"", c, true}}},
      {"no list, no address", std::nullopt, "", {fallback}},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.label);
    EXPECT_EQ(offeredAddresses(one.remote, one.current, fallback), one.expected);
  }
  // A build that names no default entry offers the address in use alone, or nothing.
  EXPECT_EQ(offeredAddresses(std::nullopt, c, std::nullopt), (std::vector<ServiceDic>{{"", c, true}}));
  EXPECT_EQ(offeredAddresses(std::nullopt, "", std::nullopt), std::vector<ServiceDic>{});
}

TEST(OfferedAddresses, AnUnusableEntryFailsTheWholeList) {
  // The bad entry comes second, after a usable one, so the throw shows that the list is not
  // shortened to its good part. Missing, numeric and null members count as unusable, as does an
  // entry that is no object.
  for (const Json& bad : {Json("text"), Json{{"value", "http://192.0.2.2:8099"}}, Json{{"text", "B"}},
                          Json{{"text", 1.0}, {"value", "x"}}, Json{{"text", "B"}, {"value", nullptr}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(offeredAddresses(Json::array({entry("A", "x"), bad}), "x"), BadRemoteEntry);
  }
}

TEST(OfferedAddresses, JsonKeepsTheRecordsOrderAndEscapes) {
  EXPECT_EQ(ServiceDicsJson({{"A<&>", "http://h/?a=1&b=2", true}, {"", "\xE2\x80\xA8", false}}),
            R"([{"name":"A\u003c\u0026\u003e","url":"http://h/?a=1\u0026b=2","isSel":true},)"
            R"({"name":"","url":"\u2028","isSel":false}])");
  EXPECT_EQ(ServiceDicsJson({}), "[]");
}

TEST(GetRemotDomains, TellsWhichTestTheAnswerFailed) {
  test::LogCapture log;
  test::LocalServer server;
  std::string body;
  // The handler holds body by reference, so each call is answered with the text set just before
  // it.
  server.routes().Get("/api/sys/dict/getDictItem/remoteDomains", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  server.start();
  file_do::AgentSettings settings;
  settings.APIContext = "/api";
  settings.atStart.ServerAddress = server.url("");
  test::AgentState state(std::move(settings));

  struct Case {
    std::string body;
    bool listed;
    std::string message;  // the Info line after the answer's
  };
  const std::vector<Case> cases = {
      {"not json", false, "获取配置的远程访问地址失败!"},
      {R"({"result":{}})", false, "获取配置的远程访问地址失败!"},
      {R"({"other":[]})", false, "获取配置的远程访问地址失败!"},
      {R"({"result":[]})", false, "远程访问地址为空!"},
      {R"({"result":["x"]})", false, "远程访问地址结果转换失败!"},
      {R"({"result":[{"text":"A"}]})", false, "远程访问地址获取value值失败!"},
      {R"({"result":[{"value":2}]})", false, "远程访问地址获取value值失败!"},
      // Only the first entry is tested here.
      {R"({"result":[{"value":"v"},"x"]})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    body = c.body;
    // Entries of earlier cases stay in the log, so this call's lines start at index before: the
    // announcement, then the answer, then the failure message if there is one.
    auto before = log.at("INFO").size();
    auto list = getRemotDomains();
    EXPECT_EQ(list.has_value(), c.listed);
    auto info = log.at("INFO");
    ASSERT_GE(info.size(), before + 2);
    EXPECT_EQ(info[before].message, "获取配置的远程访问地址！");
    if (c.listed) {
      // The list comes back whole, with the unusable x still in it; offeredAddresses is what
      // rejects such an entry.
      EXPECT_EQ(*list, Json::parse(R"([{"value":"v"},"x"])"));
      EXPECT_EQ(info.size(), before + 2);
    } else {
      EXPECT_EQ(info.back().message, c.message);
    }
  }
  // The answer is logged in the value text form; no answer at all is an empty map.
  body = R"({"result":[{"text":"A","value":"v"}]})";
  getRemotDomains();
  EXPECT_EQ(log.at("INFO").back().message, "map[result:[map[text:A value:v]]]");
  utils::CloseIdleConnections();  // a kept connection would hold the server's stop
  server.stop();
  // The address now leads to a port where nothing listens, so the call gets no answer. Its last
  // line is the failure message and the one before it the logged map, hence size minus 2 below.
  file_do::Live().ServerAddress.Set("http://127.0.0.1:" + std::to_string(test::DeadPort()));
  EXPECT_FALSE(getRemotDomains());
  auto info = log.at("INFO");
  EXPECT_EQ(info[info.size() - 2].message, "map[]");
}

}  // namespace
}  // namespace morva::selfServiceManage
