// The guard of the agent's own upgrade (packaging/upgrade-guard.sh), one pass at a time against
// stub service and package tools: when it commits, when it rolls back and how, and what it leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "file_do/upgradeStore.hpp"
#include "support/test_support.hpp"

namespace morva::test {
namespace {

namespace fs = std::filesystem;
using file_do::KeyValues;
using file_do::ReadKeyValues;
using file_do::WriteKeyValues;

long long now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A terminal in a directory: the store, the unit directory, and stubs of systemctl (the main
// process in `mainpid`), dpkg-query (the status in `status`) and dpkg (whose -i reinstalls: the
// status names the old version and a new main process runs, unless `dpkg-fails` exists).
class UpgradeGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(store_);
    fs::create_directories(units_ / "timers.target.wants");
    fs::create_directories(stubs_);
    WriteFile(units_ / "morva-upgrade-guard.timer", "");
    WriteFile(units_ / "timers.target.wants/morva-upgrade-guard.timer", "");
    WriteFile(store_ / "previous.deb", "the package of 3.1.0");
    stub("systemctl", R"(echo "systemctl $*" >>"$T/calls"
                        [ "$1" != show ] || case $3 in MainPID) cat "$T/mainpid" ;; *) cat "$T/nrestarts" ;; esac)");
    stub("dpkg-query", R"(cat "$T/status")");
    stub("dpkg", R"(echo "dpkg $*" >>"$T/calls"; [ ! -e "$T/dpkg-fails" ] || exit 1
                   echo 'ii |3.1.0' >"$T/status"; echo 500 >"$T/mainpid")");
    mainPid("100");
    restarts("0");
    status("ii |3.1.1");
    plan(now(), 600);
  }

  void stub(const std::string& name, const std::string& body) {
    WriteFile(stubs_ / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(stubs_ / name, fs::perms::owner_all);
  }
  void mainPid(const std::string& pid) { WriteFile(dir_ / "mainpid", pid + "\n"); }
  // systemd's count of its automatic restarts (NRestarts).
  void restarts(const std::string& count) { WriteFile(dir_ / "nrestarts", count + "\n"); }
  void status(const std::string& text) { WriteFile(dir_ / "status", text + "\n"); }
  void plan(long long started, int window) {
    ASSERT_TRUE(WriteKeyValues((store_ / "plan").string(), {{"name", "morva"},
                                                            {"from", "3.1.0"},
                                                            {"to", "3.1.1"},
                                                            {"format", "deb"},
                                                            {"started", std::to_string(started)},
                                                            {"window", std::to_string(window)},
                                                            {"stable", "1"},
                                                            {"agentPid", "99"},
                                                            {"unitDir", units_.string()}}));
  }
  void facts(KeyValues values) {
    values["version"] = "3.1.1";
    ASSERT_TRUE(WriteKeyValues((store_ / "facts").string(), values));
  }
  KeyValues state() const { return ReadKeyValues((store_ / "guard.state").string()); }
  std::string calls() const { return fs::exists(dir_ / "calls") ? ReadFile(dir_ / "calls") : ""; }

  void pass() {
    const std::string path = stubs_.string() + ":/usr/bin:/bin";
    auto run =
        RunProcess({"/bin/sh", std::string(MORVA_SOURCE_DIR) + "/packaging/upgrade-guard.sh", "pass", store_.string()},
                   dir_.path(), std::chrono::seconds(30), {{"PATH", path}, {"T", dir_.str()}});
    ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  }

  TempDir dir_;
  fs::path store_ = dir_ / "store";
  fs::path units_ = dir_ / "units";
  fs::path stubs_ = dir_ / "bin";
};

TEST_F(UpgradeGuard, AHealthyNewAgentIsCommittedOnceStableAndTheStoreKeepsItsPackageOnly) {
  facts({{"reported", "1"}, {"pollRan", "1"}, {"pollAnswered", "1"}, {"recordHandled", "1"}});
  pass();
  EXPECT_EQ(state()["outcome"], "pending") << "its main process has just started";
  EXPECT_EQ(state()["changes"], "0") << "the old agent giving way to the new one is the upgrade's own change";
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  pass();
  EXPECT_EQ(state()["outcome"], "committed");
  EXPECT_NE(state()["reason"].find("a poll answered and handled"), std::string::npos) << state()["reason"];
  EXPECT_FALSE(fs::exists(store_ / "previous.deb"));
  EXPECT_FALSE(fs::exists(units_ / "morva-upgrade-guard.timer")) << "the guard stands down";
  EXPECT_FALSE(fs::exists(units_ / "timers.target.wants/morva-upgrade-guard.timer"));
  EXPECT_EQ(calls().find("dpkg"), std::string::npos);
}

TEST_F(UpgradeGuard, AMainProcessThatKeepsChangingIsRolledBackUnlessTheAgentAskedForTheRestarts) {
  for (int asked : {0, 1}) {
    SCOPED_TRACE(asked);
    fs::remove(store_ / "guard.state");
    fs::remove(dir_ / "calls");
    WriteFile(store_ / "previous.deb", "the package of 3.1.0");
    status("ii |3.1.1");
    facts({{"restarts", std::to_string(asked)}});
    for (const char* pid : {"100", "0", "101", "102"}) {
      mainPid(pid);
      pass();
    }
    EXPECT_EQ(state()["outcome"], "pending") << "two changes are allowed";
    mainPid("103");
    pass();
    if (asked) {
      EXPECT_EQ(state()["outcome"], "pending") << "a restart the agent asked for does not count";
      continue;
    }
    EXPECT_EQ(state()["outcome"], "rolled-back");
    EXPECT_EQ(state()["reason"], "its main process changed 3 times");
    EXPECT_NE(calls().find("dpkg -i --force-confdef --force-confold " + (store_ / "previous.deb").string()),
              std::string::npos)
        << calls();
    EXPECT_EQ(calls().find("systemctl restart"), std::string::npos) << "the package's postinst restarted it";
  }
}

TEST_F(UpgradeGuard, RestartsTooQuickToSeeCountBySystemdsOwnCount) {
  restarts("4");  // from before the upgrade, until the postinst's restart sets it back
  pass();
  for (const char* count : {"0", "1", "2"}) {
    restarts(count);
    pass();
    EXPECT_EQ(state()["outcome"], "pending") << count;
  }
  restarts("3");
  pass();
  EXPECT_EQ(state()["outcome"], "rolled-back");
  EXPECT_EQ(state()["reason"], "its main process changed 3 times");
}

TEST_F(UpgradeGuard, AtTheWindowsEndNoPollFailsAndAnOutageWithAStableAgentCommits) {
  struct Case {
    KeyValues facts;
    const char* outcome;
    const char* reason;
  };
  const Case cases[] = {
      {{}, "rolled-back", "no poll pass ran within the window"},
      {{{"pollRan", "1"}}, "committed", "the server did not answer within the window; the new build ran stably"},
  };
  for (const Case& c : cases) {
    fs::remove(store_ / "guard.state");
    status("ii |3.1.1");
    mainPid("100");
    plan(now() - 10, 12);  // two seconds of the window left
    facts(c.facts);
    pass();
    EXPECT_EQ(state()["outcome"], "pending");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    pass();
    EXPECT_EQ(state()["outcome"], c.outcome);
    EXPECT_TRUE(state()["reason"].starts_with(c.reason)) << state()["reason"];
  }
}

TEST_F(UpgradeGuard, WhatThePackageManagerSaysDecides) {
  status("iF |3.1.1");  // the new package's postinst failed half way
  pass();
  EXPECT_EQ(state()["outcome"], "rolled-back");
  EXPECT_EQ(state()["reason"], "the package manager says not installed: dpkg status iF");

  fs::remove(store_ / "guard.state");
  status("ii |3.1.0");  // the script never installed the new version, and the old agent outlived it
  pass();
  EXPECT_EQ(state()["outcome"], "pending") << "the script may still be on its way";
  WriteFile(store_ / "script-exit", "succeeded=0\n");
  pass();
  EXPECT_EQ(state()["outcome"], "not-installed");
  EXPECT_TRUE(fs::exists(store_ / "previous.deb")) << "nothing was rolled back";

  // An administrator removed the package meanwhile: that is never undone.
  fs::remove(store_ / "guard.state");
  fs::remove(store_ / "script-exit");
  status("rc |3.1.1");
  pass();
  EXPECT_EQ(state()["outcome"], "removed");

  // The old agent ended before its script did, and nothing installed the new version.
  status("ii |3.1.0");
  fs::remove(store_ / "guard.state");
  fs::remove(store_ / "script-exit");
  fs::remove(dir_ / "calls");
  plan(now() - 700, 600);
  pass();
  EXPECT_EQ(state()["outcome"], "not-installed");
  EXPECT_EQ(calls().find("dpkg -i"), std::string::npos) << calls();
}

TEST_F(UpgradeGuard, ARebootIsNoChangeOfTheMainProcessAndGivesTheNewAgentAFreshStretch) {
  plan(now() - 590, 600);
  pass();
  auto before = state();
  WriteKeyValues((store_ / "guard.state").string(), [&] {
    auto changed = before;
    changed["boot"] = "an earlier boot";
    return changed;
  }());
  mainPid("700");
  pass();
  EXPECT_EQ(state()["changes"], before["changes"]);
  EXPECT_EQ(state()["reboots"], "1");
  EXPECT_GE(std::stoll(state()["deadline"]), now() + 290) << "half a window from the boot";
  EXPECT_EQ(state()["outcome"], "pending");
}

TEST_F(UpgradeGuard, ARollbackThatKeepsFailingGivesUpAfterThreeAttempts) {
  WriteFile(dir_ / "dpkg-fails", "");
  status("iF |3.1.1");
  for (const char* outcome : {"rolling-back", "rolling-back", "rollback-failed"}) {
    pass();
    EXPECT_EQ(state()["outcome"], outcome);
  }
  EXPECT_EQ(state()["attempts"], "3");
  EXPECT_FALSE(fs::exists(units_ / "morva-upgrade-guard.timer"));
}

}  // namespace
}  // namespace morva::test
