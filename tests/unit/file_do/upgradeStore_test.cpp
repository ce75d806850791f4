// The rollback store: its directory rules, its KEY=VALUE files, what is not tried again, and the
// facts that the new agent leaves for the guard.
#include "file_do/upgradeStore.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/agent_state.hpp"
#include "support/test_support.hpp"

namespace morva::file_do {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would show its own mode and not its target's. If the call fails, the
// zeroed struct gives 0, which matches none of the modes expected below.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RollbackStore, IsMadeRootsAloneAndRefusesWhatIsNoDirectoryOfItsOwn) {
  test::TempDir dir;
  const std::string store = (dir / "run/rollback").string();
  ASSERT_TRUE(ReadyRollbackStore(store)) << "made with its parent";
  EXPECT_EQ(modeOf(store), 0700u);
  ::chmod(store.c_str(), 0755);
  // The mode was loosened just before, so this second call must repair an existing directory and
  // not just accept it.
  ASSERT_TRUE(ReadyRollbackStore(store));
  EXPECT_EQ(modeOf(store), 0700u) << "an existing store is made 0700 again";

  test::WriteFile(dir / "file", "x");
  EXPECT_FALSE(ReadyRollbackStore((dir / "file").string()));
  // The link leads to a store that was accepted above, so nothing but the link itself can be the
  // cause of the refusal.
  fs::create_symlink(store, dir / "link");
  auto refused = ReadyRollbackStore((dir / "link").string());
  ASSERT_FALSE(refused) << "a link is never followed";
  EXPECT_NE(refused.error().find("is not a directory"), std::string::npos);
}

TEST(RollbackStore, KeyValueFilesKeepTheirValuesAsData) {
  test::TempDir dir;
  const std::string file = (dir / "plan").string();
  // The value holds an equals sign, a semicolon and shell syntax. Reading it back whole shows that
  // a line is split at its first equals sign and that nothing is expanded.
  ASSERT_TRUE(WriteKeyValues(file, {{"from", "3.1.0"}, {"reason", "a = b; $(reboot)"}}));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(ReadKeyValues(file), (KeyValues{{"from", "3.1.0"}, {"reason", "a = b; $(reboot)"}}));
  // A line without a separator is skipped and does not spoil its neighbours.
  test::WriteFile(file, "to=1\nno separator\nto=2\n");
  EXPECT_EQ(ReadKeyValues(file), (KeyValues{{"to", "2"}})) << "the last value of a key counts";
  // A missing file reads as no keys at all, so a caller cannot tell it from an empty one by the
  // result.
  EXPECT_TRUE(ReadKeyValues((dir / "missing").string()).empty());
}

TEST(RollbackStore, OnlyPlainVersionsAndDigestsGoIntoItsFiles) {
  for (const char* plain : {"3.1.1", "1:2.0~rc1+b2", "0123abcdef", "a-b_c"})
    EXPECT_TRUE(IsPlainStoreValue(plain)) << plain;
  // Refused are the empty text, blanks, line breaks, shell syntax, slashes and quotes. A blank or
  // line break would also upset the "version digest" lines of the `failed` file.
  for (const char* odd : {"", "3.1 1", "3.1\n1", "$(id)", "a/b", "x'y"}) EXPECT_FALSE(IsPlainStoreValue(odd)) << odd;
  EXPECT_FALSE(IsPlainStoreValue(std::string(257, '1')));
}

TEST(RollbackStore, AFailedVersionStaysRefusedForItsDigestOnly) {
  test::TempDir dir;
  const std::string store = dir.str();
  RememberFailure(store, "3.1.1", "aaaa");
  RememberFailure(store, "3.1.1", "aaaa");
  EXPECT_TRUE(IsRememberedFailure(store, "3.1.1", "aaaa"));
  EXPECT_FALSE(IsRememberedFailure(store, "3.1.1", "bbbb")) << "a new digest is tried";
  EXPECT_FALSE(IsRememberedFailure(store, "3.1.2", "aaaa")) << "a higher version is tried";
  EXPECT_EQ(test::ReadFile(dir / "failed"), "3.1.1 aaaa\n") << "remembered once";

  // Failures and refusals for room are kept apart: the failure remembered above does not answer
  // this question.
  EXPECT_FALSE(RefusedForRoomNeeding(store, "3.1.1", "aaaa"));
  RememberRefusal(store, "3.1.1", "aaaa", 1000);
  EXPECT_EQ(RefusedForRoomNeeding(store, "3.1.1", "aaaa"), 1000u);
  // There is one slot for a refusal, so this one replaces that of 3.1.1.
  RememberRefusal(store, "3.1.2", "cccc", 5);
  EXPECT_FALSE(RefusedForRoomNeeding(store, "3.1.1", "aaaa")) << "the latest refusal is the one remembered";
}

class UpgradeWatchTest : public ::testing::Test {
 protected:
  // UpgradeWatch() reaches one object shared by the whole process, so a watch begun in one test
  // would carry over into the next without this reset.
  ~UpgradeWatchTest() override { ResetUpgradeWatchForTest(); }
  test::TempDir dir_;
  // Built from dir_, which must stay declared before it, as members are initialised in that order.
  std::string store_ = dir_.str();
  // Writes a plan from 3.1.0 to `to`. An empty outcome writes no guard.state but leaves an
  // existing one in place. A failed ASSERT here ends only this helper, not the calling test.
  void plan(const std::string& to, const std::string& outcome) {
    ASSERT_TRUE(WriteKeyValues(store_ + "/plan", {{"from", "3.1.0"}, {"to", to}, {"started", "1800000000"}}));
    if (!outcome.empty()) {
      ASSERT_TRUE(WriteKeyValues(store_ + "/guard.state", {{"outcome", outcome}}));
    }
  }
};

TEST_F(UpgradeWatchTest, OnlyTheNewVersionOfAnUndecidedUpgradeIsWatched) {
  struct Case {
    const char* to;
    const char* outcome;
    bool watched;
  };
  // The running version is 3.1.1 throughout. Watching needs both a plan that leads to it and an
  // outcome that is absent or pending; the last case fails on the version alone.
  for (const Case& c : {Case{"3.1.1", "", true}, Case{"3.1.1", "pending", true}, Case{"3.1.1", "committed", false},
                        Case{"3.1.1", "rolled-back", false}, Case{"3.1.2", "pending", false}}) {
    ResetUpgradeWatchForTest();
    // Clears the previous case's outcome, which a case without one would otherwise inherit.
    fs::remove(store_ + "/guard.state");
    plan(c.to, c.outcome);
    UpgradeWatch().Begin(store_, "3.1.1", 42);
    EXPECT_EQ(UpgradeWatch().Watched(), c.watched) << c.to << " " << c.outcome;
  }
}

TEST_F(UpgradeWatchTest, TheFactsReachTheFileAsTheyHappen) {
  UpgradeWatch().NotePoll(true, true);  // before Begin: nothing is watched, nothing written
  EXPECT_FALSE(fs::exists(store_ + "/facts"));
  plan("3.1.1", "pending");
  UpgradeWatch().Begin(store_, "3.1.1", 42);
  EXPECT_EQ(ReadKeyValues(store_ + "/facts"), (KeyValues{{"pid", "42"}, {"version", "3.1.1"}}));
  // With both flags false only `pollRan` appears; the other two poll facts stay out of the file
  // until they are true.
  UpgradeWatch().NotePoll(false, false);
  UpgradeWatch().NoteStartupReportAnswered();
  UpgradeWatch().NoteRestartAsked();
  UpgradeWatch().NoteRestartAsked();
  // `restarts` counts its calls, while the other facts are plain marks.
  EXPECT_EQ(ReadKeyValues(store_ + "/facts"),
            (KeyValues{{"pid", "42"}, {"pollRan", "1"}, {"reported", "1"}, {"restarts", "2"}, {"version", "3.1.1"}}));
  UpgradeWatch().NotePoll(true, true);
  auto facts = ReadKeyValues(store_ + "/facts");
  EXPECT_EQ(facts["pollAnswered"], "1");
  EXPECT_EQ(facts["recordHandled"], "1");
}

TEST_F(UpgradeWatchTest, TheStatusLineTellsThePendingUpgradeAndTheRollback) {
  EXPECT_FALSE(UpgradeStateLine(store_));
  plan("3.1.1", "");
  // Without a guard.state the upgrade counts as pending. The time is the plan's `started`,
  // 1800000000, in UTC.
  EXPECT_EQ(UpgradeStateLine(store_), "3.1.0 to 3.1.1 since 2027-01-15T08:00:00Z: pending");
  ASSERT_TRUE(WriteKeyValues(store_ + "/guard.state",
                             {{"outcome", "rolled-back"}, {"reason", "its main process changed 3 times"}}));
  EXPECT_EQ(UpgradeStateLine(store_), "rolled back from 3.1.1: its main process changed 3 times");
  ASSERT_TRUE(
      WriteKeyValues(store_ + "/guard.state", {{"outcome", "rolling-back"}, {"attempts", "2"}, {"reason", "x"}}));
  // While a rollback is under way, the attempts and the reason follow the outcome.
  EXPECT_EQ(UpgradeStateLine(store_), "3.1.0 to 3.1.1 since 2027-01-15T08:00:00Z: rolling-back, 2 attempt(s) (x)");
}

}  // namespace
}  // namespace morva::file_do
