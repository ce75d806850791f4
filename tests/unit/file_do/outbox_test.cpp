#include "file_do/outbox.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "file_do/status.hpp"
#include "support/as_nobody.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace morva::file_do {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;

// 2024-05-01T12:00:00Z
const auto kNoon = std::chrono::system_clock::from_time_t(1714564800);

utils::JsonMap installReport(const std::string& name) {
  return {{"sName", name}, {"sVersion", "1.0"}, {"result", 1}, {"remark", "x86-deb & <more>"}};
}

class OutboxTest : public ::testing::Test {
 protected:
  std::string programPath() const { return dir_.str() + "/"; }
  fs::path outboxDir() const { return dir_ / "run/outbox"; }
  fs::path fileOf(std::uint64_t sequence) const { return outboxDir() / (std::to_string(sequence) + ".json"); }

  // A store opened in the program directory, as a new start of the agent opens it.
  std::unique_ptr<ReportOutbox> opened(OutboxBounds bounds = {}) const {
    auto outbox = std::make_unique<ReportOutbox>(bounds);
    EXPECT_TRUE(outbox->Open(programPath()));
    return outbox;
  }

  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  test::TempDir dir_;
  test::LogCapture log_;
};

TEST_F(OutboxTest, EachReportIsAFileOfRootsAloneAndSurvivesARestartUntilRemoved) {
  auto outbox = opened();
  ASSERT_EQ(outbox->Keep(ReportKind::Install, installReport("pkg"), kNoon), 1u);
  ASSERT_EQ(outbox->Keep(ReportKind::Startup, {{"uniqueCode", "SN-1"}}, kNoon + std::chrono::seconds(5)), 2u);
  EXPECT_EQ(modeOf(outboxDir()), 0700u);
  EXPECT_EQ(modeOf(fileOf(1)), 0600u);
  EXPECT_EQ(ReadFile(fileOf(1)),
            R"({"body":{"remark":"x86-deb \u0026 \u003cmore\u003e","result":1,"sName":"pkg","sVersion":"1.0"},)"
            R"("kind":"install","made":"2024-05-01T12:00:00Z","sequence":1})"
            "\n");

  // The next start takes them up, oldest first, with the reports as they were made.
  outbox = opened();
  EXPECT_EQ(outbox->Depth(), 2u);
  auto oldest = outbox->Oldest();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->sequence, 1u);
  EXPECT_EQ(oldest->kind, ReportKind::Install);
  EXPECT_EQ(oldest->made, kNoon);
  EXPECT_EQ(utils::MarshalJson(utils::Json(oldest->body)).value(),
            utils::MarshalJson(utils::Json(installReport("pkg"))).value());
  outbox->Remove(1);
  EXPECT_FALSE(fs::exists(fileOf(1)));
  EXPECT_EQ(outbox->Oldest()->kind, ReportKind::Startup);
  outbox->Remove(2);
  EXPECT_TRUE(outbox->Empty());

  // Sequence numbers go on across restarts, also once nothing is kept.
  EXPECT_EQ(opened()->Keep(ReportKind::Install, installReport("next"), kNoon), 3u);
  EXPECT_EQ(ReadOutboxSummary(programPath()).depth, 1u);
}

TEST_F(OutboxTest, BeyondItsBoundsTheOldestIsDroppedCountedAndWarnedOf) {
  auto outbox = opened({.reports = 3, .bytes = kOutboxMaxBytes});
  for (const char* name : {"a", "b", "c", "d"})
    ASSERT_TRUE(outbox->Keep(ReportKind::Install, installReport(name), kNoon));
  EXPECT_EQ(outbox->Depth(), 3u);
  EXPECT_EQ(outbox->Oldest()->body.at("sName"), "b");
  EXPECT_FALSE(fs::exists(fileOf(1)));
  EXPECT_EQ(log_.messages("WARN"),
            std::vector<std::string>{"the outbox holds more than 3 reports or 1048576 bytes: its "
                                     "oldest, the install report " +
                                     fileOf(1).string() + ", is dropped (1 dropped in all)"});

  // By its bytes: a large report pushes out as many as it needs; one beyond the bound alone is not
  // kept.
  const auto one = static_cast<std::size_t>(fs::file_size(fileOf(2)));  // a few hundred bytes
  outbox = opened({.reports = 10, .bytes = 3 * one + 10});
  ASSERT_TRUE(outbox->Keep(ReportKind::Install, installReport(std::string(one, 'x')), kNoon));
  EXPECT_EQ(outbox->Depth(), 2u);
  EXPECT_EQ(outbox->Oldest()->body.at("sName"), "d");
  auto tooLarge = outbox->Keep(ReportKind::Install, installReport(std::string(3 * one, 'x')), kNoon);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error(),
            "the report alone is larger than the outbox's bound of " + std::to_string(3 * one + 10) + " bytes");
  EXPECT_EQ(outbox->Depth(), 2u);
  outbox->CountLost();  // as the delivery counts a report it could neither send nor keep

  // The counts survive a restart, and `morva status` reads them.
  EXPECT_EQ(opened()->Counts().dropped, 4u);
  OutboxSummary summary = ReadOutboxSummary(programPath());
  EXPECT_EQ(summary.depth, 2u);
  EXPECT_EQ(summary.oldest, kNoon);
  EXPECT_EQ(summary.counts.dropped, 4u);
}

TEST_F(OutboxTest, ANewerStartupReportSupersedesTheKeptOnesBeforeIt) {
  auto outbox = opened();
  ASSERT_TRUE(outbox->Keep(ReportKind::Startup, {{"remark", "first"}}, kNoon));
  ASSERT_TRUE(outbox->Keep(ReportKind::Install, installReport("pkg"), kNoon));
  EXPECT_TRUE(outbox->HoldsOtherThan(ReportKind::Startup));
  auto newer = outbox->Keep(ReportKind::Startup, {{"remark", "second"}}, kNoon);
  ASSERT_TRUE(newer);
  EXPECT_EQ(outbox->SupersedeStartupReports(*newer), 1u);
  EXPECT_EQ(outbox->Depth(), 2u);
  EXPECT_EQ(outbox->Counts().superseded, 1u);
  EXPECT_EQ(outbox->Counts().dropped, 0u);
  EXPECT_EQ(log_.messages("INFO").back(),
            "the start-up report " + fileOf(1).string() + " is superseded by this start's (1 superseded in all)");
  EXPECT_EQ(ReadOutboxSummary(programPath()).counts.superseded, 1u);
}

TEST_F(OutboxTest, FilesThatAreNoReportsOfTheAgentsAreRemovedAtStartAndCounted) {
  auto outbox = opened();
  for (const char* name : {"a", "b", "c", "d"})
    ASSERT_TRUE(outbox->Keep(ReportKind::Install, installReport(name), kNoon));
  outbox.reset();
  test::GiveToNobody(fileOf(1));                        // another user's file
  test::WriteFile(fileOf(2), "<html>not JSON</html>");  // damaged
  fs::remove(fileOf(3));
  test::WriteFile(dir_ / "elsewhere", "a file of root's");
  fs::create_symlink(dir_ / "elsewhere", fileOf(3));  // a link, never followed
  test::WriteFile(outboxDir() / "notes.txt", "an administrator's");
  ::chmod(outboxDir().c_str(), 0777);

  outbox = opened();
  EXPECT_EQ(modeOf(outboxDir()), 0700u);
  EXPECT_EQ(outbox->Depth(), 1u);
  EXPECT_EQ(outbox->Oldest()->body.at("sName"), "d");
  EXPECT_EQ(outbox->Counts().dropped, 3u);
  EXPECT_EQ(log_.messages("WARN").size(), 3u);
  for (std::uint64_t gone : {1, 2, 3}) EXPECT_FALSE(fs::exists(fs::symlink_status(fileOf(gone)))) << gone;
  EXPECT_EQ(ReadFile(dir_ / "elsewhere"), "a file of root's");
  EXPECT_TRUE(fs::exists(outboxDir() / "notes.txt"));
}

TEST_F(OutboxTest, ADirectoryOfAnotherUserIsNotUsedAndReportsAreNotKept) {
  fs::create_directories(outboxDir());
  test::GiveToNobody(outboxDir());
  ReportOutbox outbox;
  auto open = outbox.Open(programPath());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), outboxDir().string() + " is owned by uid " + std::to_string(test::Nobody().uid));
  EXPECT_TRUE(outbox.Opened());
  EXPECT_FALSE(outbox.Usable());
  EXPECT_FALSE(outbox.Keep(ReportKind::Install, installReport("pkg"), kNoon));
  EXPECT_EQ(log_.messages("ERROR"),
            std::vector<std::string>{open.error() + "; reports that the server does not take are not kept"});
}

TEST_F(OutboxTest, TheSummaryOfAStoreThatIsNotThereIsEmpty) {
  OutboxSummary summary = ReadOutboxSummary(programPath());
  EXPECT_EQ(summary.depth, 0u);
  EXPECT_FALSE(summary.oldest);
  EXPECT_EQ(summary.problem, "");
  EXPECT_EQ(summary.counts.dropped + summary.counts.superseded, 0u);
}

}  // namespace
}  // namespace morva::file_do
