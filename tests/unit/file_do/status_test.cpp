/*
 * Drives StatusBoard and the functions around it against a temporary program directory and checks
 * run/status.json, the two lock files and the warnings logged. Most tests make a board on
 * hand-moved clocks, call Open to take the lock and begin the file, then report events and parse
 * the file again from disk. Snapshot() gives the state in memory, so comparing it with the file
 * separates what is remembered from what has been written. ReadStatus and TakeAgentLock play the
 * other side: a reader of the state and a second agent.
 */
#include "file_do/status.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_do_fixture.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace morva::file_do {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FileDoTest;
using test::FullTmpfs;
using test::ReadFile;
using test::WriteFile;
using utils::Json;

// 2024-05-01T12:00:00Z
const std::chrono::system_clock::time_point kNoon = std::chrono::system_clock::from_time_t(1714564800);

// Clocks that a test moves by hand.
struct FakeClocks {
  std::chrono::system_clock::time_point wall = kNoon;
  std::chrono::steady_clock::time_point steady{};

  // The returned functions hold a pointer to this object, so it must stay in place and outlive the
  // board that uses them. The fixture's member does, as the boards are locals of the test bodies.
  StatusClocks get() {
    return {.wall = [this] { return wall; }, .steady = [this] { return steady; }};
  }
  // Both clocks move by the same amount, so the times written to the file stay in step with
  // measured intervals. A test that needs only the wall clock elsewhere assigns `wall` itself.
  void advance(std::chrono::milliseconds by) {
    wall += by;
    steady += by;
  }
};

class StatusBoardTest : public FileDoTest {
 protected:
  // The trailing slash matters: the tests expect messages that join this text directly to
  // "run/status.json" and "run/status.lock".
  std::string programPath() const { return dir_.str() + "/"; }
  fs::path stateFile() const { return dir_ / "run/status.json"; }
  // Reads the disk anew on each call. Keep the result in a variable to look at one moment's state,
  // and call again after each event.
  Json written() const { return Json::parse(ReadFile(stateFile())); }

  FakeClocks clocks_;
};

TEST_F(StatusBoardTest, EventsAreWrittenAtOnceWithEveryMember) {
  StatusBoard board(clocks_.get());
  board.Static("3.1.0", 4242, "http://127.0.0.1:8000", {"192.0.2.10", "198.51.100.0/24"}, {"release.pem"});
  ASSERT_TRUE(board.Open(programPath()));
  // The mask keeps the set-user-ID, set-group-ID and sticky bits too, so one of those set by
  // mistake would also fail the comparison.
  EXPECT_EQ(fs::status(dir_ / "run").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(fs::exists(dir_ / "run/status.lock"));

  // From here the board's clock reads 12:00:05. That value must appear as the collector's `since`
  // and as `updated`, while `started` stays at 12:00:00.
  clocks_.advance(5s);
  board.CollectorState("start launched");
  // The poll's time is one second ahead of the board's clock, which shows that the argument is
  // written and not the clock's reading.
  board.PollDone(kNoon + 6s, PollOutcome::RetryAfter, 0, 120s);
  // 6 s for the poll plus the 120 s it was told to wait gives 126 s after noon, written as
  // 12:02:06.
  board.NextPollAt(kNoon + 126s);
  board.InstallDone("editor", "2.0.1", kNoon + 4s, install_result::kInstalled);
  // Replaces the address given to Static, so the file must show port 9000 and no longer 8000.
  board.ServerAddress("http://127.0.0.1:9000");

  const Json expected = Json::parse(R"({
    "collector": {"since": "2024-05-01T12:00:05Z", "state": "start launched"},
    "download": null,
    "nextPoll": "2024-05-01T12:02:06Z",
    "packages": {"editor": {"result": "installed", "time": "2024-05-01T12:00:04Z", "version": "2.0.1"}},
    "pid": 4242,
    "poll": {"outcome": "retry-after", "records": 0, "retryAfter": 120, "time": "2024-05-01T12:00:06Z"},
    "serverAddress": "http://127.0.0.1:9000",
    "signingKeys": ["release.pem"],
    "started": "2024-05-01T12:00:00Z",
    "udpAllow": ["192.0.2.10", "198.51.100.0/24"],
    "updated": "2024-05-01T12:00:05Z",
    "version": "3.1.0"
  })");
  EXPECT_EQ(written(), expected);
  // Equality covers `updated` as well: after an event, memory and file hold the same state.
  EXPECT_EQ(board.Snapshot(), expected);
  EXPECT_EQ(fs::status(stateFile()).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(ReadFile(stateFile()).back(), '\n');

  // Without a retry argument the member must return to null and not keep the 120 of the poll
  // before. 200 s after noon is 12:03:20.
  board.PollDone(kNoon + 200s, PollOutcome::Records, 3);
  EXPECT_EQ(written()["poll"], Json::parse(R"({"outcome": "records", "records": 3, "retryAfter": null,
                                                "time": "2024-05-01T12:03:20Z"})"));
  board.PollDone(kNoon + 300s, PollOutcome::NoAnswer, 0);
  EXPECT_EQ(written()["poll"]["outcome"], "no-answer");
  EXPECT_FALSE(anyError());
}

TEST_F(StatusBoardTest, ProgressPastFourGiBIsWrittenWhole) {
  StatusBoard board(clocks_.get());
  ASSERT_TRUE(board.Open(programPath()));
  // 4.5 GiB of 5 GiB. Cut to 32 bits, the first number would come back as 536870912, so a
  // narrowing anywhere between the call and the file shows.
  board.DownloadProgress("big.iso", 4831838208, 5368709120, 60);
  const Json download = written()["download"];
  EXPECT_EQ(download["bytes"], 4831838208u);
  EXPECT_EQ(download["total"], 5368709120u);
}

TEST_F(StatusBoardTest, ProgressIsWrittenAtMostOnceASecondAndFlushedByTheNextCall) {
  StatusBoard board(clocks_.get());
  ASSERT_TRUE(board.Open(programPath()));
  auto writtenBytes = [&] { return written()["download"]["bytes"]; };

  // The writes by elapsed time: 100 at 0 ms is written, 200 at 400 ms and 300 at 800 ms are held
  // back, 400 at 1100 ms is written. The interval runs from the last write, not from the last
  // call.
  board.DownloadProgress("pkg.deb", 100, 1000, 50);
  EXPECT_EQ(writtenBytes(), 100) << "a download's start is written at once";
  clocks_.advance(400ms);
  board.DownloadProgress("pkg.deb", 200, 1000, 50);
  clocks_.advance(400ms);
  board.DownloadProgress("pkg.deb", 300, 1000, 50);
  EXPECT_EQ(writtenBytes(), 100) << "within the second, nothing more";
  EXPECT_EQ(board.Snapshot()["download"]["bytes"], 300) << "but remembered";

  clocks_.advance(300ms);
  board.DownloadProgress("pkg.deb", 400, 1000, 50);
  EXPECT_EQ(writtenBytes(), 400) << "a second after the last write";

  clocks_.advance(100ms);
  // Comes 100 ms after the last write, so on its own it would be held back. The collector event
  // that follows must carry it to the file.
  board.DownloadProgress("pkg.deb", 500, 1000, 60);
  board.CollectorState("running");
  EXPECT_EQ(writtenBytes(), 500) << "an event writes the pending progress with it";

  Json download = written()["download"];
  EXPECT_EQ(download["name"], "pkg.deb");
  EXPECT_EQ(download["total"], 1000);
  EXPECT_EQ(download["bytesPerSecond"], 60);
  EXPECT_EQ(download["started"], "2024-05-01T12:00:00Z");
  // The last progress came at 1200 ms, and the file's times have whole seconds, so it reads
  // 12:00:01.
  EXPECT_EQ(download["updated"], "2024-05-01T12:00:01Z");

  // The end of a download is matched by name, so a late end for one file cannot clear the progress
  // of another.
  board.DownloadDone("other.sh");
  EXPECT_EQ(written()["download"]["name"], "pkg.deb") << "another name's end leaves it";
  board.DownloadDone("pkg.deb");
  EXPECT_TRUE(written()["download"].is_null());
}

TEST_F(StatusBoardTest, InstallHistorySurvivesARestartAndTheRestStartsAnew) {
  {
    // The inner scope ends this board before the second one opens, since its lock goes with it and
    // would otherwise keep the second out.
    StatusBoard first(clocks_.get());
    first.Static("3.1.0", 1, "http://a", {}, {});
    ASSERT_TRUE(first.Open(programPath()));
    first.InstallDone("editor", "2.0.1", kNoon, install_result::kInstalled);
    first.InstallDone("tool", "1.0", kNoon, install_result::kScriptFailed);
    first.PollDone(kNoon, PollOutcome::Empty, 0);
    first.DownloadProgress("tool.sh", 1, 2, 3);
  }
  StatusBoard second(clocks_.get());
  // Installs seen before the file was opened are newer than those of the file.
  second.InstallDone("tool", "1.1", kNoon + 60s, install_result::kInstalled);
  // Open has two sources to merge: editor is known only from the file, while tool is in both, and
  // the 1.1 reported before opening must win over the file's 1.0.
  second.Static("3.1.1", 2, "http://b", {}, {});
  ASSERT_TRUE(second.Open(programPath()));
  Json state = written();
  EXPECT_EQ(state["packages"], Json::parse(R"({
    "editor": {"result": "installed", "time": "2024-05-01T12:00:00Z", "version": "2.0.1"},
    "tool": {"result": "installed", "time": "2024-05-01T12:01:00Z", "version": "1.1"}})"));
  EXPECT_EQ(state["pid"], 2);
  // The first board did write a poll and a download, so null here shows that they were dropped and
  // not merely never set.
  EXPECT_TRUE(state["poll"].is_null());
  EXPECT_TRUE(state["download"].is_null());
}

TEST_F(StatusBoardTest, ThePackagesOfTheListStayAndOfTheOthersTheNewest) {
  // Stands for the package list: a name that it accepts is exempt from the bound on remembered
  // packages.
  auto recorded = [](const std::string& name) { return name.starts_with("kept"); };
  auto other = [](int i) { return "other" + std::to_string(100 + i); };
  {
    // An earlier agent's file of every refusal it ever saw, the times in no order.
    StatusBoard earlier(clocks_.get());
    ASSERT_TRUE(earlier.Open(programPath()));
    // A year older than the rest, so it can outlast the trimming only because the list names it,
    // not because of its time.
    earlier.InstallDone("kept-old", "1.0", kNoon - 24h * 365, install_result::kInstalled);
    // Even numbers get minute i (0 to 38) and odd ones minute 100 - i (99 down to 61). The order
    // of time thus differs from the order of names and of insertion, and trimming by either of
    // those would keep the wrong packages.
    for (int i = 0; i < 40; ++i)
      earlier.InstallDone(other(i), "1.0", kNoon + std::chrono::minutes(i % 2 == 0 ? i : 100 - i),
                          install_result::kSignatureRefused);
  }
  StatusBoard board(clocks_.get());
  ASSERT_TRUE(board.Open(programPath(), 1s, recorded));
  Json packages = written()["packages"];
  // The 1 is kept-old, which comes on top of the bound for the others.
  EXPECT_EQ(packages.size(), 1 + kOtherPackagesKept) << "bounded as the file is opened";
  EXPECT_TRUE(packages.contains("kept-old"));
  EXPECT_TRUE(packages.contains(other(1))) << "the newest by time (minute 99)";
  EXPECT_FALSE(packages.contains(other(0))) << "the oldest (minute 0)";

  // One more refusal: it stays, even with a clock that reads earlier than every other.
  board.InstallDone("late", "1.0", kNoon - 24h * 3650, install_result::kSignatureRefused, recorded);
  packages = written()["packages"];
  // An unchanged count means that the new entry pushed out one of the others. Trimming by time
  // alone would have dropped "late" itself, as it carries the earliest time of all.
  EXPECT_EQ(packages.size(), 1 + kOtherPackagesKept);
  EXPECT_TRUE(packages.contains("late"));
  EXPECT_TRUE(packages.contains("kept-old"));
  board.InstallDone("kept-new", "1.0", kNoon, install_result::kInstalled, recorded);
  EXPECT_EQ(written()["packages"].size(), 2 + kOtherPackagesKept) << "the list's packages do not count";
}

TEST_F(StatusBoardTest, ADamagedStateFileLosesItsHistoryWithOneWarnEntry) {
  // JSON cut off in the middle. Opening must still succeed and write a fresh file with an empty
  // history.
  WriteFile(stateFile(), "{\"packages\": ");
  StatusBoard board(clocks_.get());
  ASSERT_TRUE(board.Open(programPath()));
  EXPECT_EQ(written()["packages"], Json::object());
  EXPECT_EQ(log_->at("WARN").size(), 1u) << logText();
}

TEST_F(StatusBoardTest, TheLockTellsARunningAgentAndKeepsASecondOneOut) {
  EXPECT_FALSE(ReadStatus(programPath()).running) << "no lock file yet";
  {
    StatusBoard board(clocks_.get());
    board.Static("3.1.0", 77, "http://a", {}, {});
    ASSERT_TRUE(board.Open(programPath()));
    StatusReading reading = ReadStatus(programPath());
    EXPECT_TRUE(reading.running);
    ASSERT_TRUE(reading.state);
    EXPECT_EQ(reading.state->at("pid"), 77);

    // A second board in the same process stands in for a second agent.
    StatusBoard second(clocks_.get());
    auto opened = second.Open(programPath(), 30ms);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("locked by another process"), std::string::npos) << opened.error();
    // The refused board still accepts events. The poll in the file stays null because the first
    // board, which owns the file, has reported none.
    second.PollDone(kNoon, PollOutcome::Empty, 0);
    EXPECT_TRUE(written()["poll"].is_null()) << "a board without the lock writes nothing";
    EXPECT_TRUE(ReadStatus(programPath()).running) << "a probe never takes the lock from the agent";
  }
  // The state outlives the agent, so a pid in the file is no sign of life. A caller has to go by
  // `running`, which follows the lock.
  StatusReading after = ReadStatus(programPath());
  EXPECT_FALSE(after.running) << "the lock goes with its holder";
  ASSERT_TRUE(after.state) << after.problem;
  EXPECT_EQ(after.state->at("pid"), 77) << "the file still names the pid";
}

// Every user may open run/status.lock and so lock it (flock asks for no write access): such a
// lock must neither keep the agent out nor stop its state file. Only the agent's own lock, which
// only its user can open, keeps a second agent out.
TEST_F(StatusBoardTest, AnotherProcessOnThePublicLockKeepsNoAgentOut) {
  fs::create_directories(dir_ / "run");
  WriteFile(dir_ / "run/status.lock", "");
  base::UniqueFd other(::open((dir_ / "run/status.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other);
  // An flock belongs to the open file description, so this descriptor conflicts with the board's
  // even within one process. It is held until `other` closes at the end of the test; LOCK_NB makes
  // a conflict fail at once instead of hanging.
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

  StatusBoard board(clocks_.get());
  ASSERT_TRUE(board.Open(programPath(), 30ms));
  board.PollDone(kNoon, PollOutcome::Empty, 0);
  EXPECT_EQ(written()["poll"]["outcome"], "empty");
  EXPECT_TRUE(logged("WARN", programPath() + "run/status.lock is locked by another process: `morva status` and "
                                             "monitoring tools that test it may read this agent as not running"))
      << logText();
  // With mode 0600 other users cannot open this file and so cannot lock it, unlike the public
  // status.lock.
  EXPECT_EQ(fs::status(dir_ / "run/agent.lock").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(ReadStatus(programPath()).running) << "its own lock tells the agent's user";

  auto second = TakeAgentLock(programPath(), 30ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().heldByAnother);
}

TEST_F(StatusBoardTest, AnAgentLockThatIsNoPlainFileOfTheAgentsIsRefused) {
  fs::create_directories(dir_ / "run");
  WriteFile(dir_ / "elsewhere", "");
  // The link leads to an existing plain file, so following it would succeed. The refusal must come
  // from the link itself, and is reported apart from a lock held by another.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "run/agent.lock");
  auto lock = TakeAgentLock(programPath(), 30ms);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().heldByAnother);
  EXPECT_NE(lock.error().why.find("run/agent.lock"), std::string::npos) << lock.error().why;
}

TEST_F(StatusBoardTest, ReadingTellsAMissingOrDamagedFile) {
  StatusReading missing = ReadStatus(programPath());
  EXPECT_FALSE(missing.state);
  EXPECT_EQ(missing.problem, "no " + programPath() + "run/status.json");
  // Valid JSON but an array, so this reaches the check of the content's kind and not a parse
  // failure.
  WriteFile(stateFile(), "[1]");
  StatusReading damaged = ReadStatus(programPath());
  EXPECT_FALSE(damaged.state);
  EXPECT_NE(damaged.problem.find("no object"), std::string::npos) << damaged.problem;
}

TEST_F(StatusBoardTest, ARunDirectoryThatCannotBeMadeLeavesTheBoardUnwritten) {
  WriteFile(dir_ / "run", "a plain file where the directory belongs");
  StatusBoard board(clocks_.get());
  auto opened = board.Open(programPath());
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("not a directory"), std::string::npos) << opened.error();
  board.CollectorState("running");  // remembered, never written
  EXPECT_EQ(board.Snapshot()["collector"]["state"], "running");
  // The one entry covers both calls: the failed Open warns, and the later event adds nothing.
  EXPECT_EQ(log_->at("WARN").size(), 1u) << logText();
}

TEST_F(StatusBoardTest, AFailedWriteKeepsTheLastCompleteFileAndWarnsOnce) {
  FullTmpfs disk(dir_ / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  StatusBoard board(clocks_.get());
  const std::string program = (dir_ / "disk").string() + "/";
  ASSERT_TRUE(board.Open(program));
  board.PollDone(kNoon, PollOutcome::Empty, 0);
  const std::string before = ReadFile(dir_ / "disk/run/status.json");
  disk.fill();
  // A long text, so that the new content cannot fit in what the old file's pages free.
  board.InstallDone(std::string(8192, 'x'), "1", kNoon, install_result::kInstalled);
  // A second write that fails on the full disk. With the install before it there are two failures,
  // yet the log must hold a single warning.
  board.PollDone(kNoon + 1s, PollOutcome::Records, 2);
  EXPECT_EQ(ReadFile(dir_ / "disk/run/status.json"), before);
  ASSERT_EQ(log_->at("WARN").size(), 1u) << logText();
  EXPECT_NE(log_->at("WARN")[0].message.find("no space left on device"), std::string::npos);
}

TEST(StatusTime, RoundTripsAndRefusesOtherForms) {
  EXPECT_EQ(StatusTime(kNoon), "2024-05-01T12:00:00Z");
  EXPECT_EQ(ParseStatusTime("2024-05-01T12:00:00Z"), kNoon);
  // One deviation each: empty, a space for the T, no Z, a trailing space, month and day without
  // leading zeros, plain words.
  for (const char* text :
       {"", "2024-05-01 12:00:00Z", "2024-05-01T12:00:00", "2024-05-01T12:00:00Z ", "2024-5-1T12:00:00Z", "soon"})
    EXPECT_FALSE(ParseStatusTime(text)) << text;
}

// 2038-01-19T03:14:07Z, the last second that a 32-bit time_t holds.
const std::chrono::system_clock::time_point kLast32BitSecond{std::chrono::seconds(2147483647)};

// Through the board's clock: past that second the state file's times are right where time_t has 64
// bits. The armhf build has Debian 12's 32-bit time_t (README, "32-bit ARM after 2038-01-19"),
// and there they wrap to 1901; the test keeps that note true.
TEST_F(StatusBoardTest, TimesPastJanuary2038FollowTheWidthOfTimeT) {
  // Only the wall clock is set; the steady clock stays at its start.
  clocks_.wall = kLast32BitSecond;
  StatusBoard board(clocks_.get());
  ASSERT_TRUE(board.Open(programPath()));
  board.PollDone(kLast32BitSecond, PollOutcome::Empty, 0);
  EXPECT_EQ(written()["poll"]["time"], "2038-01-19T03:14:07Z");
  clocks_.advance(1s);
  board.PollDone(clocks_.wall, PollOutcome::Empty, 0);
  // One second on is 2147483648, which a signed 32-bit count wraps to -2147483648, the moment in
  // 1901.
  EXPECT_EQ(written()["poll"]["time"], sizeof(std::time_t) == 8 ? "2038-01-19T03:14:08Z" : "1901-12-13T20:45:52Z");
  // Parsing differs from formatting here: with a 32-bit time_t the text is refused, not wrapped to
  // a wrong time.
  EXPECT_EQ(ParseStatusTime("2038-01-19T03:14:08Z").has_value(), sizeof(std::time_t) == 8);
}

TEST_F(StatusBoardTest, TheKeysInForceFollowTheFileAndAStateThatHoldsKeepsItsSince) {
  StatusBoard board(clocks_.get());
  board.Static("3.1.0", 1, "http://127.0.0.1:8000", {}, {});
  ASSERT_TRUE(board.Open(programPath()));
  // Replaces the empty key list given to Static, and must reach the file at once like the other
  // events.
  board.SigningKeys({"Ed25519", "RSA 3072"});
  EXPECT_EQ(written()["signingKeys"], Json::parse(R"(["Ed25519", "RSA 3072"])"));

  board.CollectorState("running, gateway 127.0.0.1:8089");
  clocks_.advance(60s);
  board.CollectorState("running, gateway 127.0.0.1:8089");
  EXPECT_EQ(written()["collector"]["since"], "2024-05-01T12:00:00Z") << "the same state again is no change";
  // The text is compared as a whole: a changed state begins a new `since`, here the clock's
  // 12:01:00.
  board.CollectorState("start launched, gateway 127.0.0.1:8089");
  EXPECT_EQ(written()["collector"]["since"], "2024-05-01T12:01:00Z");
}

}  // namespace
}  // namespace morva::file_do
