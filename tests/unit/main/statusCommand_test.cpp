/*
 * Checks the plain-text status report and the exit status that are computed from a StatusFacts
 * value. The facts are built in memory from a sample state document, a program list, outbox
 * figures and a fixed clock, so no agent, file or network takes part. Tests change single facts or
 * parts of the sample and compare the whole report or chosen lines of it. The fixture holds the
 * time zone while a test runs, because the expected texts contain formatted times.
 */
#include "main/statusCommand.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace morva::app {
namespace {

using utils::Json;

// 2024-05-01T12:00:00Z
const auto kNoon = std::chrono::system_clock::from_time_t(1714564800);

// All times lie around kNoon, which the fixture uses as the current time; moving one changes the
// ages and waits expected below. The server address differs on purpose from the configured one in
// facts(), so that a report shows which of the two it used.
const char* const kState = R"({
  "collector": {"since": "2024-05-01T11:59:00Z", "state": "start launched, gateway 127.0.0.1:8089"},
  "download": {"bytes": 52428800, "bytesPerSecond": 2097152, "name": "editor_2.1.deb", "started": "2024-05-01T11:59:30Z",
               "total": 104857600, "updated": "2024-05-01T11:59:58Z"},
  "nextPoll": "2024-05-01T12:00:42Z",
  "packages": {"editor": {"result": "installed", "time": "2024-05-01T10:00:00Z", "version": "2.0"},
               "tool": {"result": "script failed", "time": "2024-05-01T11:00:00Z", "version": "1.3"}},
  "pid": 4242,
  "poll": {"outcome": "records", "records": 2, "retryAfter": null, "time": "2024-05-01T11:59:42Z"},
  "serverAddress": "http://127.0.0.1:8000",
  "signingKeys": [],
  "started": "2024-05-01T11:58:00Z",
  "udpAllow": ["192.0.2.10", "198.51.100.0/24"],
  "updated": "2024-05-01T11:59:58Z",
  "version": "3.1.0"
})";

// Times are shown in local time: the tests pin it to UTC.
class StatusTextTest : public ::testing::Test {
 protected:
  // The variable is set in the initialiser list, so it is in place when tzset() reads TZ.
  StatusTextTest() : utc_(std::in_place, "TZ", "UTC") { ::tzset(); }
  ~StatusTextTest() override {
    // The override has to end before tzset() runs again. Left to ordinary member destruction, it
    // would end only after this body, and the C library would keep UTC for later tests.
    utc_.reset();
    ::tzset();
  }

  // Builds the facts of one report. A null `state` leaves reading.state unset, as when there is no
  // state file; other text must be valid JSON, or the parse throws and the test fails.
  static StatusFacts facts(bool running, const char* state = kState) {
    StatusFacts f;
    f.binaryVersion = "3.1.0";
    f.configuredServerAddress = "http://127.0.0.1:9000";
    f.reading.running = running;
    if (state) f.reading.state = Json::parse(state).get<utils::JsonMap>();
    // This overlaps only partly with the packages of kState: editor is in both, viewer only here
    // and tool only there. Together they give the three kinds of row in the package table.
    f.programs = Json::parse(R"({"editor": {"name": "editor", "version": "2.0"},
                                 "viewer": {"name": "viewer", "version": "0.9"}})")
                     .get<utils::JsonMap>();
    f.outbox = {
        .depth = 2, .oldest = kNoon - std::chrono::hours(2), .counts = {.dropped = 0, .superseded = 1}, .problem = {}};
    f.now = kNoon;
    return f;
  }

  // Optional so that the destructor can end the override at a moment of its own choosing.
  std::optional<test::ScopedEnvironmentVariable> utc_;
};

// Compares the whole text, so spacing and line order count too. 52428800 of 104857600 bytes is 50
// %, and 2097152 bytes a second divided by 1048576 is 2.0 MiB/s. The package count is that of the
// program list, 2, although the table has three rows: tool has no listed version, so its attempted
// 1.3 stands beside the result.
TEST_F(StatusTextTest, ARunningAgentInAlignedLines) {
  EXPECT_EQ(StatusText(facts(true)),
            "agent         running (pid 4242, started 2024-05-01 11:58:00)\n"
            "version       3.1.0\n"
            "server        http://127.0.0.1:8000\n"
            "last poll     2024-05-01 11:59:42: 2 records\n"
            "next poll     2024-05-01 12:00:42 (in 42 s)\n"
            "download      editor_2.1.deb: 52428800 of 104857600 bytes (50 %), 2.0 MiB/s\n"
            "collector     start launched, gateway 127.0.0.1:8089 (since 2024-05-01 11:59:00)\n"
            "UDP allow     192.0.2.10, 198.51.100.0/24\n"
            "signing keys  none\n"
            "outbox        2 reports, the oldest 2 h old; 0 dropped, 1 superseded\n"
            "state file    run/status.json, written 2024-05-01 11:59:58\n"
            "packages      2 packages in conf/programs.json\n"
            "  NAME                  VERSION       LAST INSTALL         RESULT\n"
            "  editor                2.0           2024-05-01 10:00:00  installed\n"
            "  tool                  -             2024-05-01 11:00:00  script failed (1.3)\n"
            "  viewer                0.9           -                    -\n");
}

// With the same state but no running agent, the server line takes the configured address (port
// 9000, not 8000), the next poll is a dash, and the unfinished download reads as interrupted
// instead of showing a rate.
TEST_F(StatusTextTest, WithoutARunningAgentTheLastRunIsShownAsPast) {
  std::string text = StatusText(facts(false));
  for (const char* line : {"agent         not running (last run: pid 4242, started 2024-05-01 11:58:00)\n",
                           "server        http://127.0.0.1:9000\n", "next poll     -\n",
                           "download      editor_2.1.deb: 52428800 of 104857600 bytes (50 %), interrupted\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
}

// Waits are measured from 12:00:00: 11:59:00 gives 60 s ago, 12:10:00 gives 10 min and 14:00:00
// gives 2 h. A next poll that is no time, such as "later", is printed as it stands. One record
// takes the singular.
TEST_F(StatusTextTest, PollOutcomesAndTimesPast) {
  struct Case {
    const char* poll;
    const char* nextPoll;
    const char* pollLine;
    const char* nextLine;
  };
  const Case cases[] = {
      {R"({"outcome": "empty", "records": 0, "time": "2024-05-01T11:00:00Z"})", "2024-05-01T11:59:00Z",
       "last poll     2024-05-01 11:00:00: empty list\n", "next poll     2024-05-01 11:59:00 (60 s ago)\n"},
      {R"({"outcome": "no-answer", "records": 0, "time": "2024-05-01T11:00:00Z"})", "2024-05-01T12:10:00Z",
       "last poll     2024-05-01 11:00:00: no answer\n", "next poll     2024-05-01 12:10:00 (in 10 min)\n"},
      {R"({"outcome": "retry-after", "records": 0, "retryAfter": 7200, "time": "2024-05-01T11:00:00Z"})",
       "2024-05-01T14:00:00Z", "last poll     2024-05-01 11:00:00: server busy, asked to wait 7200 s (Retry-After)\n",
       "next poll     2024-05-01 14:00:00 (in 2 h)\n"},
      {R"({"outcome": "not-modified", "records": 3, "time": "2024-05-01T11:00:00Z"})", "later",
       "last poll     2024-05-01 11:00:00: not modified, 3 records remembered\n", "next poll     later\n"},
      {R"({"outcome": "records", "records": 1, "time": "2024-05-01T11:00:00Z"})", "later",
       "last poll     2024-05-01 11:00:00: 1 record\n", "next poll     later\n"},
  };
  for (const Case& c : cases) {
    // Parsed afresh for each case, so that no case sees the poll of the one before.
    Json state = Json::parse(kState);
    state["poll"] = Json::parse(c.poll);
    state["nextPoll"] = c.nextPoll;
    // The dumped string lives until the end of this statement, which is long enough: facts()
    // parses it and keeps no pointer to it.
    std::string text = StatusText(facts(true, state.dump().c_str()));
    EXPECT_NE(text.find(c.pollLine), std::string::npos) << text;
    EXPECT_NE(text.find(c.nextLine), std::string::npos) << text;
  }
}

TEST_F(StatusTextTest, NothingToReadAndTextsThatCouldSteerTheTerminal) {
  // Every source is emptied here, and the two problem texts then have to appear in place of the
  // state file and package details.
  StatusFacts none = facts(false, nullptr);
  none.reading.problem = "no run/status.json";
  none.programs.reset();
  none.programsProblem = "open conf/programs.json: no such file or directory";
  none.outbox = {};
  EXPECT_EQ(StatusText(none),
            "agent         not running\n"
            "version       3.1.0\n"
            "server        http://127.0.0.1:9000\n"
            "last poll     none yet\n"
            "next poll     -\n"
            "download      none\n"
            "collector     unknown\n"
            "UDP allow     -\n"
            "signing keys  -\n"
            "outbox        empty; 0 dropped, 0 superseded\n"
            "state file    no run/status.json\n"
            "packages      conf/programs.json: open conf/programs.json: no such file or directory\n");

  Json state = Json::parse(kState);
  // An escape, a C1 control sequence introducer and a right-to-left override in a name from the
  // server; a line separator in a result.
  state["packages"] = {{"\x1b[2Jevil", {{"result", "installed\r"}, {"time", "x"}, {"version", "1"}}},
                       {"\u009b2Jc1\u202egpj.exe", {{"result", "a\u2028b"}, {"time", "x"}, {"version", "1"}}}};
  // Differs from binaryVersion, 3.1.0, so the version line must name both.
  state["version"] = "3.0.9";
  StatusFacts hostile = facts(true, state.dump().c_str());
  hostile.programDirectoryNote = "/opt/morva";
  std::string text = StatusText(hostile);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_NE(text.find("\\x1b[2Jevil"), std::string::npos) << text;
  // Looks for the UTF-8 bytes of each character, which must not reach the output in raw form.
  for (const char* raw : {"\u009b", "\u202e", "\u2028"}) EXPECT_EQ(text.find(raw), std::string::npos) << text;
  // Each byte is escaped by itself: U+009B is c2 9b in UTF-8, and U+202E is e2 80 ae. The
  // printable text around them stays unchanged.
  EXPECT_NE(text.find("\\xc2\\x9b2Jc1\\xe2\\x80\\xaegpj.exe"), std::string::npos) << text;
  EXPECT_NE(text.find("version       3.1.0 (the running agent: 3.0.9)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("program dir   /opt/morva (the binary's; no conf/ in the working directory)\n"),
            std::string::npos)
      << text;
}

// What a monitoring script learns from the exit status, as from `systemctl status`.
TEST_F(StatusTextTest, TheExitStatusSaysRunningNotRunningOrUnknown) {
  struct Case {
    const char* label;
    bool running;
    const char* state;
    bool settingsReadable;
    int status;
  };
  // A running agent counts as running even without a state file, while a stopped one needs the
  // file to count as not running. Unreadable settings outweigh both and give unknown.
  const Case cases[] = {
      {"running", true, kState, true, kStatusRunning},
      {"running without a state file", true, nullptr, true, kStatusRunning},
      {"ended, its state file left", false, kState, true, kStatusNotRunning},
      {"never ran here: no state file", false, nullptr, true, kStatusUnknown},
      {"the settings files cannot be read", true, kState, false, kStatusUnknown},
  };
  for (const Case& c : cases) {
    StatusFacts f = facts(c.running, c.state);
    f.settingsReadable = c.settingsReadable;
    EXPECT_EQ(StatusExitStatus(f), c.status) << c.label;
  }
}

}  // namespace
}  // namespace morva::app
