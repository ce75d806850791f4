#include "softwareControl/appOta/pollLoop.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "file_do/init.hpp"
#include "file_do/outbox.hpp"
#include "file_do/status.hpp"
#include "file_do/upgradeStore.hpp"
#include "softwareControl/appOta/rememberedList.hpp"
#include "softwareControl/appOta/report.hpp"
#include "softwareControl/monitorProgram/netInterfaces.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "support/agent_state.hpp"
#include "support/file_do_fixture.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_server.hpp"
#include "support/test_support.hpp"
#include "utils/httpUtil.hpp"

namespace morva::softwareControl {
namespace {

using namespace std::chrono_literals;

class PollPass : public ::testing::Test {
 protected:
  void SetUp() override {
    // No network card: the identifier is empty.
    state_.interfaces({});
    file_do::AgentSettings s;
    s.APIContext = "/api";
    s.GetSoftWare = "/list";
    s.atStart.Frawork = "arm-rpm";
    s.Con.Version = "3.1.0";
    s.ClientUsedType = "server";
    s.SleepTime = 6e10;
    s.Con.ProgramPath = (dir_.path().string() + "/");
    test::WriteFile(dir_ / "conf/programs.json", "{}");
    server_.routes().Get("/api/list", [this](const httplib::Request& request, httplib::Response& response) {
      query_ = request.target.substr(request.target.find('?') + 1);
      ++lists_;
      condition_.clear();
      for (const char* name : {"If-None-Match", "If-Modified-Since"})
        if (request.has_header(name)) condition_ = std::string(name) + ": " + request.get_header_value(name);
      for (const auto& [name, value] : validators_) response.set_header(name, value);
      // A server that keeps validators answers a condition that names its own with 304.
      if (!condition_.empty() && !validators_.empty() && condition_.ends_with(": " + validators_.begin()->second)) {
        response.status = 304;
        return;
      }
      response.status = status_;
      if (!retryAfter_.empty()) response.set_header("Retry-After", retryAfter_);
      response.set_content(answer_, "application/json");
    });
    server_.start();
    s.atStart.ServerAddress = server_.url("");
    state_.install(std::move(s));
  }
  void TearDown() override {
    utils::CloseIdleConnections();
    server_.stop();
  }

  test::AgentState state_;
  test::TempDir dir_;
  test::LocalServer server_;
  std::string answer_ = "{}";
  std::string query_;
  int status_ = 200;
  std::string retryAfter_;                         // the header's value; none when empty
  int lists_ = 0;                                  // list requests served
  std::map<std::string, std::string> validators_;  // "ETag" or "Last-Modified" of the list answers
  std::string condition_;                          // the last request's "If-…: value" line, if any
};

// A record handler that handles nothing and tells of the waits given, one per record, in turn.
RecordHandler busyDownloads(std::vector<std::optional<std::chrono::seconds>> waits, int& handled) {
  return [waits = std::move(waits), &handled](const utils::Json&, DistributionPass&) {
    return RecordOutcome{waits.at(static_cast<std::size_t>(handled++))};
  };
}

// An HTTP date this many seconds from now.
std::string httpDateIn(std::chrono::seconds from) {
  std::time_t when = std::time(nullptr) + static_cast<std::time_t>(from.count());
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

TEST_F(PollPass, RequestCarriesPlatformVersionEmptyIdentifierAndClientType) {
  test::LogCapture log;
  monitorProgramPass();
  EXPECT_EQ(query_, "frawork=arm-rpm&version=3.1.0&uniqueId=&ClientType=server");
  EXPECT_EQ(log.messages("INFO", "软件分发服务地址: "),
            std::vector<std::string>{"软件分发服务地址: " + server_.url("/api/list?") + query_});
}

TEST_F(PollPass, PauseFollowsTheAnswer) {
  struct Case {
    std::string body;
    std::chrono::nanoseconds pause;
    std::string shown;  // the "软件信息: " entry
  };
  const Case cases[] = {
      {"{}", 600s, "map[]"},
      {"[]", 600s, "map[]"},
      {"<html>500</html>", 600s, "map[]"},
      {"error", 300s, ""},
      {R"({"a":"not a record","b":12,"c":null})", 60s, "map[a:not a record b:12 c:<nil>]"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    answer_ = c.body;
    EXPECT_EQ(monitorProgramPass(), c.pause) << c.body;
    std::string shown;
    for (const auto& e : log.at("INFO"))
      if (e.message.starts_with("软件信息: ")) shown = e.message.substr(std::string("软件信息: ").size());
    EXPECT_EQ(shown, c.shown) << c.body;
    // Exact pauses and no busy server: the loop adds no entry of its own.
    EXPECT_TRUE(log.messages("INFO", "next poll").empty()) << c.body;
    EXPECT_TRUE(log.at("WARN").empty()) << c.body;
    if (c.body == "error") {
      ASSERT_EQ(log.at("ERROR").size(), 1u);
      EXPECT_EQ(log.at("ERROR")[0].firstLine(), "获取分发软件补丁异常！");
    }
  }
}

TEST_F(PollPass, RecordsThatAreNotObjectsEndInTheSafetyNetAndTheLoopGoesOn) {
  test::LogCapture log;
  answer_ = R"({"a":"text","b":{"name":"x"}})";
  EXPECT_EQ(monitorProgramPass(), 60s);
  auto errors = log.at("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors)
    EXPECT_TRUE(e.firstLine().starts_with("服务端获取软件分发版本接口异常信息: ")) << e.message;
}

TEST_F(PollPass, NoAnswerLogsTheFailureThenTheMessage) {
  test::LogCapture log;
  file_do::Live().ServerAddress.Set("http://127.0.0.1:" + std::to_string(test::DeadPort()));
  EXPECT_EQ(monitorProgramPass(), 300s);
  auto errors = log.at("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].firstLine().find("127.0.0.1"), std::string::npos) << errors[0].message;
  EXPECT_EQ(errors[1].firstLine(), "获取分发软件补丁异常！");
}

// A report kept while the server was away goes before the poll, once the server has answered a poll
// since the failed attempt, oldest first, and before what the pass itself reports.
TEST_F(PollPass, KeptReportsGoBeforeThePollOnceAListHasBeenAnsweredSinceTheirFailure) {
  std::vector<std::string> served;
  std::string reportAnswer = "<html>bad gateway</html>";
  server_.stop();
  server_.routes().Put("/api/patch/software/declareInfo", [&](const httplib::Request&, httplib::Response& response) {
    served.push_back("PUT report");
    response.set_content(reportAnswer, "text/html");
  });
  server_.routes().set_pre_routing_handler([&](const httplib::Request& request, httplib::Response&) {
    if (request.method == "GET") served.push_back("GET list");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.start();
  file_do::Live().ServerAddress.Set(server_.url(""));
  ASSERT_TRUE(file_do::Outbox().Open(dir_.str() + "/"));
  test::LogCapture log;

  reportUpSuccessApp({{"sName", "pkg"}, {"sVersion", "1.0"}, {"result", 1}});
  ASSERT_EQ(file_do::Outbox().Depth(), 1u);
  reportAnswer = R"({"code":200,"message":"ok"})";
  (void)monitorProgramPass();  // within the pause after the failure; the list is answered
  (void)monitorProgramPass();
  EXPECT_EQ(served, (std::vector<std::string>{"PUT report", "GET list", "PUT report", "GET list"}));
  EXPECT_EQ(file_do::Outbox().Depth(), 0u);
}

// Week-old partial downloads go at the run's first poll that the server answered with a list, but
// those of the list's own downloads, which that poll is about to resume.
TEST_F(PollPass, StalePartialDownloadsGoOnceAfterTheFirstAnsweredPollButThoseOfTheList) {
  test::LogCapture log;
  const auto downloads = dir_ / "dl";
  state_.settings([&](auto& s) { s.DownloadPath = downloads.string(); });
  auto leaveOld = [&](const std::string& name) {
    test::WriteFile(downloads / name, "x");
    std::filesystem::last_write_time(downloads / name,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  };
  for (const char* name : {"pkg.tar.gz.part", "pkg.tar.gz.part.json", "setup.sh.part", "gone.deb.part"}) leaveOld(name);
  const auto namesLeft = [&] { return test::NamesIn(downloads); };
  const std::set<std::string> all{"pkg.tar.gz.part", "pkg.tar.gz.part.json", "setup.sh.part", "gone.deb.part"};

  for (const char* noList : {"error", "<html>busy</html>"}) {
    answer_ = noList;
    monitorProgramPass();
    EXPECT_EQ(namesLeft(), all) << noList;
  }
  answer_ = R"({"pkg":{"downloadPath":"/dl/pkg_b7.tar.gz","installShellPath":"/sh/setup_b7.sh"}})";
  const RecordHandler handleNothing = [](const utils::Json&, DistributionPass&) { return RecordOutcome{}; };
  monitorProgramPass({}, handleNothing);
  EXPECT_EQ(namesLeft(), (std::set<std::string>{"pkg.tar.gz.part", "pkg.tar.gz.part.json", "setup.sh.part"}));
  EXPECT_EQ(log.messages("INFO", "removed a partial download"),
            std::vector<std::string>{"removed a partial download untouched for 7 days: " +
                                     (downloads / "gone.deb.part").string()});

  leaveOld("later.deb.part");
  answer_ = "{}";
  monitorProgramPass();
  EXPECT_TRUE(namesLeft().contains("later.deb.part")) << "once a run";
}

TEST_F(PollPass, AListCutShortOrTooSlowForItsDeadlineTakesThePathOfNoAnswer) {
  using Script = test::ScriptedHttpServer;
  state_.httpLimits({.answerTime = 1s});
  const std::string list = R"({"a":{"name":"x"}})";
  struct Case {
    std::string label;
    Script::Reply reply;
    std::string failure;  // what the first Error entry holds
  };
  const Case cases[] = {
      {"cut short", {.status = 200, .fields = {}, .body = list, .cutAfter = 5}, "bytes remaining to read"},
      {"trickling",
       {.status = 200,
        .fields = {},
        .body = list,
        .cutAfter = std::nullopt,
        .trickle = Script::Trickle{.first = 2, .piece = 1, .every = 200ms}},
       "too slow for its deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Script server([&](const Script::Request&) { return c.reply; });
    file_do::Live().ServerAddress.Set(server.url(""));
    test::LogCapture log;
    int handled = 0;
    EXPECT_EQ(monitorProgramPass({}, busyDownloads({}, handled)), 300s);
    EXPECT_EQ(handled, 0);
    const auto errors = log.at("ERROR");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].firstLine().find(c.failure), std::string::npos) << errors[0].message;
    EXPECT_EQ(errors[1].firstLine(), "获取分发软件补丁异常！");
    EXPECT_TRUE(log.messages("INFO", "软件信息: ").empty());
    EXPECT_EQ(file_do::Status().Snapshot()["poll"]["outcome"], "no-answer");
  }
}

TEST_F(PollPass, SleepTimeFractionIsDroppedAndZeroGivesTheFloor) {
  test::LogCapture log;
  answer_ = R"({"a":1})";
  state_.settings([](auto& s) { s.SleepTime = 1500000000.9; });
  EXPECT_EQ(monitorProgramPass(), 1500000000ns);
  state_.settings([](auto& s) { s.SleepTime = 0; });
  EXPECT_EQ(monitorProgramPass(), utils::kShortestPause);
}

TEST_F(PollPass, ABusyListAnswerWithRetryAfterLengthensThePause) {
  // SleepTime is 60 s; a body that is no list still means 600 s, a list still has its records handled.
  struct Case {
    int status;
    std::string retryAfter, body;
    std::chrono::nanoseconds pause;
    int handled;
    std::vector<std::string> warn, info;
  };
  const std::string inADay = httpDateIn(std::chrono::hours(24));
  const Case cases[] = {
      {503,
       "1200",
       "busy",
       1200s,
       0,
       {"the server is busy (503 to the list request): Retry-After 1200 s is obeyed"},
       {"next poll in 1200 s (600 s after an empty list, Retry-After 1200 s)"}},
      {503,
       "120",
       "busy",
       600s,
       0,
       {"the server is busy (503 to the list request): Retry-After 120 s is obeyed"},
       {"next poll in 600 s (600 s after an empty list, Retry-After 120 s)"}},
      {429,
       "120",
       R"({"a":{},"b":{}})",
       120s,
       2,
       {"the server is busy (429 to the list request): Retry-After 120 s is obeyed"},
       {"next poll in 120 s (SleepTime 60 s, Retry-After 120 s)"}},
      {503,
       inADay,
       "busy",
       6h,
       0,
       {"the server is busy (503 to the list request): Retry-After 86400 s is obeyed for 21600 s only, the longest "
        "wait the agent grants"},
       {"next poll in 21600 s (600 s after an empty list, Retry-After 21600 s)"}},
      {503, "", "busy", 600s, 0, {}, {}},
      {503, "0", "busy", 600s, 0, {}, {}},
      {200, "120", R"({"a":{}})", 60s, 1, {}, {}},
      {500, "120", R"({"a":{}})", 60s, 1, {}, {}},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    status_ = c.status;
    retryAfter_ = c.retryAfter;
    answer_ = c.body;
    int handled = 0;
    EXPECT_EQ(monitorProgramPass({}, busyDownloads({std::nullopt, std::nullopt}, handled)), c.pause)
        << c.status << " " << c.retryAfter;
    EXPECT_EQ(handled, c.handled) << c.status << " " << c.retryAfter;
    // The HTTP date has whole seconds: one may pass between writing it and reading it.
    auto warnings = log.messages("WARN");
    for (auto& w : warnings)
      if (auto at = w.find("Retry-After 86399 s"); at != std::string::npos) w.replace(at, 19, "Retry-After 86400 s");
    EXPECT_EQ(warnings, c.warn) << c.status << " " << c.retryAfter;
    EXPECT_EQ(log.messages("INFO", "next poll"), c.info) << c.status << " " << c.retryAfter;
  }
}

TEST_F(PollPass, TheLongestRetryAfterOfTheListAndItsDownloadsCounts) {
  answer_ = R"({"a":{},"b":{},"c":{}})";
  struct Case {
    std::string listRetryAfter;
    std::vector<std::optional<std::chrono::seconds>> downloads;
    std::chrono::nanoseconds pause;
    std::string warn;
  };
  const Case cases[] = {
      {"",
       {30s, std::nullopt, 90s},
       90s,
       "the server is busy (a download answered 429 or 503): Retry-After 90 s is obeyed"},
      {"",
       {30s, 10s, std::nullopt},
       60s,
       "the server is busy (a download answered 429 or 503): Retry-After 30 s is obeyed"},
      {"120",
       {30s, 90s, std::nullopt},
       120s,
       "the server is busy (503 to the list request): Retry-After 120 s is obeyed"},
      {"60",
       {std::nullopt, 61s, std::nullopt},
       61s,
       "the server is busy (a download answered 429 or 503): Retry-After 61 s is obeyed"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    status_ = c.listRetryAfter.empty() ? 200 : 503;
    retryAfter_ = c.listRetryAfter;
    int handled = 0;
    EXPECT_EQ(monitorProgramPass({}, busyDownloads(c.downloads, handled)), c.pause) << c.warn;
    EXPECT_EQ(handled, 3);
    EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{c.warn});
  }
}

TEST_F(PollPass, AJitterSpreadsEachOfTheThreePauses) {
  struct Case {
    std::string body;
    std::chrono::nanoseconds pause;
    std::string info;
  };
  const Case cases[] = {
      {R"({"a":{}})", 54s, "next poll in 54 s (SleepTime 60 s, pollJitter 10 %)"},
      {"{}", 540s, "next poll in 540 s (600 s after an empty list, pollJitter 10 %)"},
      {"error", 270s, "next poll in 270 s (300 s after no answer, pollJitter 10 %)"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    answer_ = c.body;
    int handled = 0;
    EXPECT_EQ(monitorProgramPass({10, [] { return 0.0; }}, busyDownloads({std::nullopt}, handled)), c.pause);
    EXPECT_EQ(log.messages("INFO", "next poll"), std::vector<std::string>{c.info});
  }
}

TEST_F(PollPass, TheLoopStartsAtOnceUnlessPollJitterIsSet) {
  struct Case {
    std::string pollJitter;
    std::vector<std::chrono::nanoseconds> pauses;
    std::vector<int> listsAtPause;
    std::vector<std::string> entries;  // the loop's own
  };
  const Case cases[] = {
      {"", {600s, 600s}, {1, 2}, {}},
      {"0", {600s, 600s}, {1, 2}, {}},
      {"fast", {600s, 600s}, {1, 2}, {}},  // reported at start, then exact
      {"20",
       {15s, 540s, 600s},
       {0, 1, 2},
       {"first poll in 15 s (a random wait of up to SleepTime 60 s, pollJitter 20 %)",
        "next poll in 540 s (600 s after an empty list, pollJitter 20 %)",
        "next poll in 600 s (600 s after an empty list, pollJitter 20 %)"}},
  };
  for (const auto& c : cases) {
    state_.settings([&](auto& s) { s.Con.PollJitter = c.pollJitter; });
    test::LogCapture log;
    lists_ = 0;
    std::vector<int> listsAtPause;
    test::RecordingSleeper recorder(c.pauses.size(), [&] { listsAtPause.push_back(lists_); });
    MonitorProgram(std::stop_token(), recorder.sleeper(), test::DrawsInTurn({0.25, 0.25, 0.5}));
    EXPECT_EQ(recorder.pauses, c.pauses) << c.pollJitter;
    EXPECT_EQ(listsAtPause, c.listsAtPause) << c.pollJitter;
    std::vector<std::string> own;
    for (const auto& m : log.messages("INFO"))
      if (m.starts_with("first poll") || m.starts_with("next poll")) own.push_back(m);
    EXPECT_EQ(own, c.entries) << c.pollJitter;
  }
}

TEST_F(PollPass, RightAfterItsOwnUpgradeTheAgentPollsAtOnceAndTellsTheGuard) {
  test::TempDir store;
  ASSERT_TRUE(file_do::WriteKeyValues(store.str() + "/plan", {{"from", "3.0.0"}, {"to", "3.1.0"}}));
  state_.settings([](auto& s) {
    s.Con.PollJitter = "20";
    s.Con.Version = "3.1.0";
  });
  file_do::UpgradeWatch().Begin(store.str(), "3.1.0", 7);
  lists_ = 0;
  std::vector<int> listsAtPause;
  test::RecordingSleeper recorder(1, [&] { listsAtPause.push_back(lists_); });
  MonitorProgram(std::stop_token(), recorder.sleeper(), test::DrawsInTurn({0.25, 0.25}));
  EXPECT_EQ(listsAtPause, std::vector<int>{1}) << "no random wait before the first poll";
  auto facts = file_do::ReadKeyValues(store.str() + "/facts");
  EXPECT_EQ(facts["pollRan"], "1");
  EXPECT_EQ(facts["pollAnswered"], "1");
  EXPECT_EQ(facts["recordHandled"], "") << "an empty list handles no record";
}

TEST_F(PollPass, TheStateFileLearnsWhatEachPollCameToAndWhenTheNextIsDue) {
  struct Case {
    std::string label;
    int status;
    std::string retryAfter, body;
    std::string outcome;
    std::size_t records;
    std::optional<int> wait;  // the busy server's Retry-After
  };
  const Case cases[] = {
      {"records", 200, "", R"({"a":{},"b":{}})", "records", 2, std::nullopt},
      {"an empty list", 200, "", "{}", "empty", 0, std::nullopt},
      {"no list at all", 200, "", "<html>", "empty", 0, std::nullopt},
      {"no answer", 200, "", "error", "no-answer", 0, std::nullopt},
      {"a busy server", 503, "1200", "busy", "retry-after", 0, 1200},
      {"a busy server's list", 429, "120", R"({"a":{}})", "retry-after", 1, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::LogCapture log;
    status_ = c.status;
    retryAfter_ = c.retryAfter;
    answer_ = c.body;
    int handled = 0;
    const auto before = std::chrono::system_clock::now();
    const auto pause = monitorProgramPass({}, busyDownloads({std::nullopt, std::nullopt}, handled));
    const utils::Json state = file_do::Status().Snapshot();
    const utils::Json& poll = state["poll"];
    EXPECT_EQ(poll["outcome"], c.outcome);
    EXPECT_EQ(poll["records"], c.records);
    EXPECT_EQ(poll["retryAfter"], c.wait ? utils::Json(*c.wait) : utils::Json());
    auto polled = file_do::ParseStatusTime(poll["time"].get<std::string>());
    ASSERT_TRUE(polled.has_value());
    EXPECT_LE(*polled, std::chrono::system_clock::now());
    EXPECT_GE(*polled, std::chrono::floor<std::chrono::seconds>(before));
    // Times are whole seconds in the file: the next poll lies the pause after the pass, to the second.
    auto next = file_do::ParseStatusTime(state["nextPoll"].get<std::string>());
    ASSERT_TRUE(next.has_value());
    const auto expected = before + std::chrono::duration_cast<std::chrono::system_clock::duration>(pause);
    EXPECT_GE(*next, std::chrono::floor<std::chrono::seconds>(expected));
    EXPECT_LE(*next, expected + 2s);
  }
}

// Records handed to the package procedure, by name, in the order of the passes.
RecordHandler countingNames(std::vector<std::string>& names) {
  return [&names](const utils::Json& record, DistributionPass&) {
    names.push_back(record.value("name", ""));
    return RecordOutcome{};
  };
}

TEST_F(PollPass, AListWithAValidatorIsAskedForAgainConditionallyAndA304HandsItToTheRecordsAgain) {
  struct Case {
    std::map<std::string, std::string> validators;
    std::string condition;  // of the second poll
  } cases[] = {
      {{{"ETag", "\"v1\""}}, "If-None-Match: \"v1\""},
      {{{"ETag", "W/\"v1\""}}, "If-None-Match: W/\"v1\""},
      {{{"Last-Modified", "Sat, 02 Jan 2027 19:43:20 GMT"}}, "If-Modified-Since: Sat, 02 Jan 2027 19:43:20 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    ForgetRememberedListForTest();
    std::filesystem::remove(dir_.path() / std::string(kRememberedListFile));
    validators_ = c.validators;
    answer_ = R"({"a":{"name":"a"},"b":{"name":"b"}})";
    std::vector<std::string> names;
    EXPECT_EQ(monitorProgramPass({}, countingNames(names)), 60s);
    EXPECT_EQ(condition_, "");
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / std::string(kRememberedListFile)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    test::LogCapture log;
    answer_ = "{}";  // what the server would send is not what a 304 stands for
    EXPECT_EQ(monitorProgramPass({}, countingNames(names)), 60s);
    EXPECT_EQ(condition_, c.condition);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "a", "b"}));
    EXPECT_EQ(file_do::Status().Snapshot()["poll"]["outcome"], "not-modified");
    EXPECT_EQ(file_do::Status().Snapshot()["poll"]["records"], 2);
    EXPECT_EQ(log.messages("INFO", "软件信息: "),
              std::vector<std::string>{"软件信息: map[a:map[name:a] b:map[name:b]]"});
    EXPECT_EQ(log.messages("INFO", "distribution list not modified"),
              std::vector<std::string>{"distribution list not modified (304 to " + c.condition +
                                       "): the remembered list of 2 records goes through the package procedure again"});
  }
}

TEST_F(PollPass, TheRememberedListGivesThePauseOfA304AndANewAnswerReplacesIt) {
  validators_ = {{"ETag", "\"empty\""}};
  answer_ = "{}";
  EXPECT_EQ(monitorProgramPass(), 600s);
  EXPECT_EQ(monitorProgramPass(), 600s);
  EXPECT_EQ(condition_, "If-None-Match: \"empty\"");

  // The list changed on the server: a whole answer with another tag, which the next poll names.
  validators_ = {{"ETag", "\"one\""}};
  answer_ = R"({"a":{"name":"a"}})";
  std::vector<std::string> names;
  EXPECT_EQ(monitorProgramPass({}, countingNames(names)), 60s);
  EXPECT_EQ(monitorProgramPass({}, countingNames(names)), 60s);
  EXPECT_EQ(condition_, "If-None-Match: \"one\"");
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a"}));
}

TEST_F(PollPass, AServerWithoutValidatorsGetsNoConditionAndOneThatStopsSendingThemIsForgotten) {
  answer_ = R"({"a":{"name":"a"}})";
  std::vector<std::string> names;
  monitorProgramPass({}, countingNames(names));
  monitorProgramPass({}, countingNames(names));
  EXPECT_EQ(condition_, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / std::string(kRememberedListFile)));

  validators_ = {{"ETag", "\"v1\""}};
  monitorProgramPass({}, countingNames(names));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / std::string(kRememberedListFile)));
  validators_.clear();
  monitorProgramPass({}, countingNames(names));
  EXPECT_EQ(condition_, "If-None-Match: \"v1\"");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / std::string(kRememberedListFile)));
  monitorProgramPass({}, countingNames(names));
  EXPECT_EQ(condition_, "");
}

TEST_F(PollPass, AValidatorCountsOnlyForTheAddressItCameWithAlsoAfterANewStart) {
  // A new start after a change of conf/app.conf or conf/init.json that the address holds (the same
  // goes for the server, the identifier and the client type) asks for the whole list.
  struct Case {
    std::string label;
    std::function<void(file_do::AgentSettings&)> change;
    std::string condition;
  } cases[] = {
      {"nothing changed", [](file_do::AgentSettings&) {}, "If-None-Match: \"v1\""},
      {"another version", [](file_do::AgentSettings& s) { s.Con.Version = "3.2.0"; }, ""},
      {"another platform", [](file_do::AgentSettings& s) { s.atStart.Frawork = "x86-deb"; }, ""},
  };
  validators_ = {{"ETag", "\"v1\""}};
  answer_ = R"({"a":{"name":"a"}})";
  const file_do::AgentSettings first = file_do::Settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    state_.install(first);
    std::vector<std::string> names;
    monitorProgramPass({}, countingNames(names));
    ForgetRememberedListForTest();  // the new start: run/ is read again
    auto settings = first;
    c.change(settings);
    state_.install(settings);
    monitorProgramPass({}, countingNames(names));
    EXPECT_EQ(condition_, c.condition);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "a"})) << "a 304 or the whole list: the records either way";
  }
}

TEST_F(PollPass, ARememberedListThatOthersCouldHaveWrittenIsNeverRead) {
  const auto file = dir_.path() / std::string(kRememberedListFile);
  struct Case {
    std::string label;
    std::function<void()> spoil;
    std::string warning;  // the one Warn entry's end; empty: not compared
  } cases[] = {
      {"others may write it",
       [&] {
         std::filesystem::permissions(file, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
       },
       file.string() + " may be written by others"},
      {"a link to a file of the right form",
       [&] {
         std::filesystem::rename(file, dir_ / "elsewhere.json");
         std::filesystem::create_symlink(dir_ / "elsewhere.json", file);
       },
       ""},
      {"no list in it", [&] { test::WriteFile(file, R"({"address": 1})"); }, file.string() + " does not hold one"},
  };
  validators_ = {{"ETag", "\"v1\""}};
  answer_ = R"({"a":{"name":"a"}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(file);
    ForgetRememberedListForTest();
    std::vector<std::string> names;
    monitorProgramPass({}, countingNames(names));
    c.spoil();
    ForgetRememberedListForTest();
    test::LogCapture log;
    monitorProgramPass({}, countingNames(names));
    EXPECT_EQ(condition_, "");
    const auto warnings = log.messages("WARN", "the remembered distribution list is not read: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].ends_with(c.warning)) << warnings[0];
  }
}

}  // namespace
}  // namespace morva::softwareControl
