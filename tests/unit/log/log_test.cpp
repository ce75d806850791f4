/*
 * Checks the log from a single entry's text up to the daily files on disk. The first tests capture
 * the log through LogCapture, call Info or Error, and read back the day's file or the captured
 * stdout. The later ones feed DailyFileSink directly with entries of chosen times, so that changes
 * of day, clean-up by age and size, and restarts need no waiting. Several tests expect the line
 * number of their own logging call, so the distance between that call and the later __LINE__ must
 * not change.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <regex>
#include <thread>

#include "log/daily_file_sink.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace morva::log {
namespace {

using morva::test::Lines;
using morva::test::ReadFile;
using morva::test::TempDir;
using namespace std::chrono_literals;

// The level must be a plain word between tabs, so a coloured one does not match. The caller is a
// path relative to the source root.
const std::regex kEntryHead(
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t(DEBUG|INFO|WARN|ERROR)\tlog/log_test\.cpp:\d+\t.*$)");

// The day's file of a capture's log.
std::string todaysFile(const test::LogCapture& log) {
  // Repeats the naming rule of the log: the configured path plus a date suffix, expanded for the
  // day on which this is called.
  return DailyFileSink::FileNameFor(log.settings().ZapFile + ".%Y-%m-%d.log", std::chrono::system_clock::now());
}

// A logger that writes only to a file in a fresh directory, with the plain level words.
class FileLogTest : public ::testing::Test {
 protected:
  std::string logText() const { return ReadFile(todaysFile(log_)); }

  test::LogCapture log_;
};

// The expected line is computed as __LINE__ - 5, so no line may be added or removed between the
// Info call and that expression.
TEST_F(FileLogTest, EntryHasTimeLevelCallerAndMessageSeparatedByTabs) {
  Info("hello world");
  auto lines = Lines(logText());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], kEntryHead)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\thello world"));
  const int line = __LINE__ - 5;
  EXPECT_NE(lines[0].find("\tlog/log_test.cpp:" + std::to_string(line) + "\t"), std::string::npos) << lines[0];
}

// Continuation lines stand bare in the file. A reader has to join a line without the head to the
// entry above it.
TEST_F(FileLogTest, MultiLineMessageCarriesFieldsOnItsFirstLineOnly) {
  Info("version info: \nsecond\nthird");
  auto lines = Lines(logText());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], kEntryHead));
  EXPECT_EQ(lines[1], "second");
  EXPECT_EQ(lines[2], "third");
}

TEST_F(FileLogTest, ErrorEntryIsFollowedByTheCallStack) {
  // Frames get their names only once this is ready, and the checks of the stack below need the
  // names. The call must therefore come before the entry. The distance from Error to __LINE__ - 3
  // is fixed as well.
  ASSERT_TRUE(WaitStackNamingReady(std::chrono::seconds(90)));
  Error("broken");
  auto lines = Lines(logText());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("\tERROR\tlog/log_test.cpp:" + std::to_string(__LINE__ - 3) + "\tbroken")) << lines[0];
  // The innermost frame is the test body that logged, not the logging call itself.
  EXPECT_NE(lines[1].find("ErrorEntryIsFollowedByTheCallStack"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("\t")) << lines[2];
  EXPECT_NE(lines[2].find("log_test.cpp:"), std::string::npos) << lines[2];
}

TEST(FileLog, LevelNamesSetTheThreshold) {
  struct Case {
    const char* level;
    const char* written;
  };
  // Names are matched exactly: "verbose", "DEBUG" and the empty text all fall back to info. The
  // levels above error let none of the four entries through.
  const Case cases[] = {
      {"debug", "DIWE"}, {"info", "IWE"}, {"warn", "WE"},     {"error", "E"},   {"dpanic", ""},
      {"panic", ""},     {"fatal", ""},   {"verbose", "IWE"}, {"DEBUG", "IWE"}, {"", "IWE"},
  };
  for (const auto& c : cases) {
    test::LogCapture log([&](LogSettings& s) { s.LogLevel = c.level; });
    Debug("d");
    Info("i");
    Warn("w");
    Error("e");
    std::string seen;
    // The letters are collected in file order, so the comparison checks the order of the entries
    // as well as which were written.
    for (const auto& line : Lines(ReadFile(todaysFile(log)))) {
      if (line.ends_with("\td")) seen += 'D';
      if (line.ends_with("\ti")) seen += 'I';
      if (line.ends_with("\tw")) seen += 'W';
      if (line.ends_with("\te")) seen += 'E';
    }
    EXPECT_EQ(seen, c.written) << "level " << c.level;
  }
}

TEST(FileLog, ConsoleGetsTheEntryFirstWhenShown) {
  // The line check below counts back two lines from __LINE__ to the Info call, so those lines must
  // stay together.
  test::LogCapture log([](LogSettings& s) { s.ShowConsole = true; });
  testing::internal::CaptureStdout();
  Info("both");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(console.ends_with("\tINFO\tlog/log_test.cpp:" + std::to_string(__LINE__ - 2) + "\tboth\n")) << console;
  // Console and file must agree byte for byte, including the time, so the entry's time is taken
  // once for both.
  EXPECT_EQ(ReadFile(todaysFile(log)), console);
}

TEST(FileLog, LinkNamesTheCurrentFileAndMissingDirectoryIsCreated) {
  // Moves the log into a `logs` directory that does not exist yet, so the log has to make it.
  test::LogCapture log(
      [](LogSettings& s) { s.ZapFile = std::filesystem::path(s.ZapFile).replace_filename("logs/agent"); });
  Info("x");
  // readlink adds no terminator. The zeroed buffer and the size less one make sure that there is
  // one.
  char target[256] = {};
  ASSERT_GT(::readlink(log.settings().ZapFile.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(log.dir() / "logs" / target, std::filesystem::path(todaysFile(log)));
  struct stat st {};
  ASSERT_EQ(::stat((log.dir() / "logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(FileLog, AnUnknownDateFieldSilencesTheWholeRun) {
  // %Q is no date field. The log then reports its failure once on stdout and drops the entries,
  // even those of level error.
  test::LogCapture log([](LogSettings& s) { s.ZapFile += "%Q"; });
  testing::internal::CaptureStdout();
  Error("never seen");
  Info("never seen either");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(console.starts_with("Get Write Syncer Failed err:")) << console;
  EXPECT_EQ(console.find("never seen"), std::string::npos);
  EXPECT_EQ(Lines(console).size(), 1u);
}

TEST_F(FileLogTest, EntriesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kEntries = 200;
  {
    // The threads join at the end of this scope, so all 8 * 200 = 1600 entries are written before
    // the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kEntries; ++i) Info("thread " + std::to_string(t) + " entry " + std::string(100, 'x'));
      });
  }
  auto lines = Lines(logText());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
  // The count alone could hide two torn lines that add up, so each line must also match the whole
  // pattern.
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, kEntryHead)) << line;
}

TEST_F(FileLogTest, AnOversizedMessageIsCutWithItsLength) {
  // The character after the a's takes three bytes and begins at the last byte within the limit.
  // Cutting at the limit would split it, so the text must end one byte earlier, after
  // kMaxMessageBytes - 1.
  std::string huge = std::string(kMaxMessageBytes - 1, 'a') + "数" + std::string(1000, 'b');
  Info(huge);
  auto lines = Lines(logText());
  ASSERT_EQ(lines.size(), 1u);
  // The cut falls before the character that would be split, and the note tells the whole length.
  const std::string note =
      " …(message cut: " + std::to_string(kMaxMessageBytes - 1) + " of " + std::to_string(huge.size()) + " bytes)";
  EXPECT_TRUE(lines[0].ends_with(std::string(10, 'a') + note)) << lines[0].substr(lines[0].size() - 100);
  // The limit applies to the message; the 200 leaves room for the entry's head and the note.
  EXPECT_LT(lines[0].size(), kMaxMessageBytes + 200);
}

// Requests served on threads of their own: each call site's entries are counted across all of
// them, Info included unless only failures are throttled; other threads are not throttled.
TEST_F(FileLogTest, ThrottledThreadsShareOneRatePerCallSite) {
  auto now = std::chrono::steady_clock::time_point() + 1h;
  // Two entries per call site and second. The clock reads `now` by reference; it is moved only
  // after the threads have been joined, so no thread reads it meanwhile.
  SiteThrottles sites(2, 1s, [&] { return now; });
  // Wrapping the calls gives each message a single call site, whichever thread runs it. Written
  // out in several places they would be counted separately.
  auto refuse = [] { Error("refused"); };
  auto serve = [] { Info("served"); };
  {
    std::vector<std::jthread> requests;
    for (int t = 0; t < 4; ++t)
      requests.emplace_back([&] {
        // The throttle holds for this thread while the object lives.
        EntryThrottle scope(sites);
        for (int i = 0; i < 10; ++i) refuse();
        serve();
      });
  }
  for (int i = 0; i < 3; ++i) serve();  // not throttled here
  std::jthread([&] {
    // Covers failures only, so the Info call passes although its site is spent. The Error is left
    // out and adds to the count of the missing.
    EntryThrottle failuresOnly(sites, EntryThrottle::Covers::Failures);
    serve();
    refuse();  // its site is still spent
  }).join();
  now += 1s;
  std::jthread([&] {
    EntryThrottle scope(sites);
    refuse();
  }).join();

  std::vector<std::string> messages;
  // An error entry spans several lines because of its call stack, so entries are compared by their
  // first line.
  for (const auto& entry : test::LogEntriesOf(logText())) messages.push_back(entry.level + " " + entry.firstLine());
  // Of the 40 errors from the four threads 2 are written and 38 left out. The failures-only thread
  // adds one more, which makes 39. After a second the site may write again: first the note with
  // that number, then the third "refused".
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "ERROR refused"), 3);
  // Two of the four throttled calls, the three made without a throttle, and the one under the
  // failures-only throttle.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "INFO served"), 2 + 3 + 1);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "ERROR 39 entries like the next one left out");
  EXPECT_EQ(messages.back(), "ERROR refused");
}

TEST(ConsoleLog, BuiltInSettingsColourTheLevelWord) {
  test::LogCapture builtIn(test::LogCapture::BuiltIn);
  testing::internal::CaptureStdout();
  Info("i");
  Warn("w");
  Debug("not at the built-in threshold");
  std::string console = testing::internal::GetCapturedStdout();
  auto lines = Lines(console);
  ASSERT_EQ(lines.size(), 2u) << console;
  EXPECT_NE(lines[0].find("\t\x1b[34mINFO\x1b[0m\t"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\t\x1b[33mWARN\x1b[0m\t"), std::string::npos) << lines[1];
}

// Start-up configures the log once; an entry written before fixes the built-in settings for the run.
TEST(ConsoleLog, ConfigureTakesEffectOnlyBeforeTheFirstEntry) {
  // Each round makes its own capture and directory, so the entry of one round cannot settle the
  // settings of the other.
  for (bool entryBefore : {false, true}) {
    test::LogCapture builtIn(test::LogCapture::BuiltIn);
    TempDir dir;
    testing::internal::CaptureStdout();
    if (entryBefore) Info("before");
    LogSettings toFile;
    toFile.ZapFile = (dir / "agent").string();
    toFile.ShowConsole = false;
    Configure(toFile);
    Info("after");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("\tafter\n") != std::string::npos, entryBefore) << console;
    // exists() follows the link, so this holds only when both the link and the day's file behind
    // it are there.
    EXPECT_EQ(std::filesystem::exists(dir / "agent"), !entryBefore);
  }
}

// The daily file writer driven with made-up entry times.
class DailyFileSinkTest : public ::testing::Test {
 protected:
  // The pattern is the bare message, so the tests can compare whole files without times or
  // callers.
  std::shared_ptr<DailyFileSink> makeSink(DailyFileSink::Options options = {}) {
    auto sink = std::make_shared<DailyFileSink>(pattern(), link(), options);
    sink->set_pattern("%v");
    return sink;
  }
  // Bypasses the logger and hands the sink an entry with a chosen time, since that time decides
  // which day's file it goes to.
  void write(DailyFileSink& sink, std::chrono::system_clock::time_point when, const std::string& text) {
    spdlog::details::log_msg msg(when, spdlog::source_loc{}, "t", spdlog::level::info, text);
    sink.log(msg);
  }
  std::string pattern() const { return (dir_ / "agent.%Y-%m-%d.log").string(); }
  std::string link() const { return (dir_ / "agent").string(); }
  std::string fileOf(std::chrono::system_clock::time_point when) const {
    return DailyFileSink::FileNameFor(pattern(), when);
  }
  // The time is set after the content, because writing the file would set it to the present again.
  static void setModified(const std::string& path, std::chrono::system_clock::time_point when,
                          const std::string& content = "old\n") {
    morva::test::WriteFile(path, content);
    utimbuf times{};
    times.actime = times.modtime = std::chrono::system_clock::to_time_t(when);
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  TempDir dir_;
};

TEST_F(DailyFileSinkTest, NewDayGetsANewFileTheLinkAndOldFilesAreRemoved) {
  // Noon of some day, so that +/- a few hours stay on the same local dates.
  auto day1 = std::chrono::system_clock::from_time_t(1700000000) - 1h;
  auto day2 = day1 + 24h;
  // The two files lie on either side of the age limit, counted from day2: eight days is too old
  // and six is not.
  std::string eightDaysOld = fileOf(day2 - 24h * 8);
  std::string sixDaysOld = fileOf(day2 - 24h * 6);
  setModified(eightDaysOld, day2 - 24h * 8);
  setModified(sixDaysOld, day2 - 24h * 6);

  // No clean-up worker exists in this test and nothing is waited for, so the old file must be gone
  // by the time write returns.
  auto sink = makeSink();
  write(*sink, day1, "first");
  write(*sink, day2, "second");

  EXPECT_EQ(ReadFile(fileOf(day1)), "first\n");
  EXPECT_EQ(ReadFile(fileOf(day2)), "second\n");
  // The link holds the bare file name, so it still resolves when the directory is moved as a
  // whole.
  EXPECT_EQ(std::filesystem::read_symlink(link()), std::filesystem::path(fileOf(day2)).filename());
  EXPECT_FALSE(std::filesystem::exists(eightDaysOld));
  EXPECT_TRUE(std::filesystem::exists(sixDaysOld));
  EXPECT_TRUE(std::filesystem::is_symlink(link()));
}

// A clock stepped years ahead makes every earlier file look old: the one written last before the
// step stays, as the evidence of what the clock did, and the older ones go as before.
TEST_F(DailyFileSinkTest, AgeNeverRemovesTheCurrentAndThePreviousFile) {
  const auto now = std::chrono::system_clock::now();
  const std::string twoDaysAgo = fileOf(now - 48h), yesterday = fileOf(now - 24h);
  setModified(twoDaysAgo, now - 48h);
  setModified(yesterday, now - 24h);
  // Declared before the sink, so it is destroyed after it. With a worker present the clean-up runs
  // there, and each look at the directory has to follow a WaitIdle.
  FileCleanupWorker worker;
  auto sink = makeSink();
  write(*sink, now, "before the step");
  worker.WaitIdle();
  EXPECT_TRUE(std::filesystem::exists(twoDaysAgo));
  EXPECT_TRUE(std::filesystem::exists(yesterday));

  // Thirteen years, or where the clock's time_t has 32 bits, up to the day before it ends (2038).
  const auto lastDay = std::chrono::system_clock::time_point(std::chrono::seconds(INT32_MAX)) - 24h;
  // 4745 days are thirteen years of 365 days. The smaller of the two times keeps the step within
  // what a 32-bit time_t can hold.
  const auto stepped = sizeof(std::time_t) > 4 ? now + 24h * 4745 : std::min(now + 24h * 4745, lastDay);
  write(*sink, stepped, "after the step");
  worker.WaitIdle();
  EXPECT_EQ(ReadFile(fileOf(now)), "before the step\n");
  EXPECT_EQ(ReadFile(fileOf(stepped)), "after the step\n");
  // At the step, today's file becomes the previous one and is spared. These two lose that
  // protection and go by their age.
  EXPECT_FALSE(std::filesystem::exists(twoDaysAgo));
  EXPECT_FALSE(std::filesystem::exists(yesterday));

  // A restart under the stepped clock begins the stepped day's file again: the one before it stays.
  write(*makeSink(), stepped + 1s, "after a restart");
  worker.WaitIdle();
  EXPECT_EQ(ReadFile(fileOf(now)), "before the step\n");
}

TEST_F(DailyFileSinkTest, ARestartContinuesTheDaysFile) {
  auto now = std::chrono::system_clock::now();
  // The temporary sink is gone at the end of the statement, so the next one finds a closed file
  // and must append to it, not empty it.
  write(*makeSink(), now, "before restart");
  write(*makeSink(), now, "after restart");
  EXPECT_EQ(ReadFile(fileOf(now)), "before restart\nafter restart\n");
}

// The bound holds for the files of the pattern together: the oldest go first, when a file begins
// and again after every `cleanupEvery` bytes, on the clean-up worker; nothing else is touched.
TEST_F(DailyFileSinkTest, TheOldestFilesGoUntilTheLogFitsItsBound) {
  auto now = std::chrono::system_clock::now();
  const std::string kilobyte(1000, 'x');
  std::vector<std::string> older;
  // Oldest first, so older[0] is the first that has to go.
  for (int daysAgo : {3, 2, 1}) {
    older.push_back(fileOf(now - 24h * daysAgo));
    setModified(older.back(), now - 24h * daysAgo, kilobyte);
  }
  // Shares the beginning of the name but does not fit the pattern. It is both older and larger
  // than the others, so it would be the first to go if it were counted.
  const std::string foreign = (dir_ / "agent.notes").string();
  setModified(foreign, now - 24h * 5, std::string(5000, 'y'));

  FileCleanupWorker worker;
  // Three files of 1000 bytes exceed 2500. Dropping the oldest leaves 2000 plus today's 20, which
  // fits, so exactly one goes.
  auto sink = makeSink({.maxTotalBytes = 2500, .cleanupEvery = 1000});
  write(*sink, now, "begins today's file");
  worker.WaitIdle();
  EXPECT_FALSE(std::filesystem::exists(older[0]));
  EXPECT_TRUE(std::filesystem::exists(older[1]));

  // 601 bytes with the line end, still short of the 1000 that start another clean-up. The next
  // write brings it to 1202, and the total of 3222 falls to 2222 once older[1] is gone.
  write(*sink, now, std::string(600, 'a'));
  write(*sink, now, std::string(600, 'b'));  // more than 1000 bytes since the clean-up
  worker.WaitIdle();
  EXPECT_FALSE(std::filesystem::exists(older[1]));
  EXPECT_EQ(ReadFile(older[2]), kilobyte);
  EXPECT_EQ(ReadFile(foreign), std::string(5000, 'y'));
  EXPECT_TRUE(std::filesystem::is_symlink(link()));
}

TEST_F(DailyFileSinkTest, ACurrentFileOverTheBoundIsEmptiedWithOneEntry) {
  auto now = std::chrono::system_clock::now();
  // The first two entries take 121 and 61 bytes with their line ends, 182 in all. The third would
  // make it 213, over the bound, so the file is emptied first and begins with a note of it.
  auto sink = makeSink({.maxTotalBytes = 200});
  write(*sink, now, std::string(120, 'a'));
  write(*sink, now, std::string(60, 'b'));
  EXPECT_EQ(ReadFile(fileOf(now)), std::string(120, 'a') + "\n" + std::string(60, 'b') + "\n");
  write(*sink, now, std::string(30, 'c'));
  EXPECT_EQ(ReadFile(fileOf(now)), "log file " + fileOf(now) + " emptied: it had reached log_max_size (200 bytes)\n" +
                                       std::string(30, 'c') + "\n");
}

TEST(DailyFilePattern, OnlyDateFieldsAreAccepted) {
  // A result that tests false means that the pattern is accepted. A doubled percent sign is
  // literal text; a single one at the end is an error.
  EXPECT_FALSE(DailyFileSink::PatternError("logs/agent.%Y-%m-%d.log"));
  EXPECT_FALSE(DailyFileSink::PatternError("100%%.%Y"));
  EXPECT_TRUE(DailyFileSink::PatternError("agent%Q.%Y-%m-%d.log"));
  EXPECT_TRUE(DailyFileSink::PatternError("agent%"));
}

}  // namespace
}  // namespace morva::log
