// The agent's side of a guarded self-upgrade: the free space first, the kept package and the plan
// before the script, and what the agent that a rollback brought back does at start.
#include "softwareControl/appOta/rollback.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "file_do/init.hpp"
#include "file_do/upgradeStore.hpp"
#include "support/agent_state.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "support/put_capture.hpp"
#include "support/test_support.hpp"
#include "utils/httpUtil.hpp"

namespace morva::softwareControl {
namespace {

namespace fs = std::filesystem;
using file_do::KeyValues;
using file_do::ReadKeyValues;

// A program directory with a downloaded package of 3.1.1, a guard to copy, a unit directory, and
// stub systemctl and dpkg-deb first on PATH (dpkg-deb names the version written in the file).
class GuardedUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    fs::create_directories(dir_ / "program/conf");
    fs::create_directories(dir_ / "downloads");
    fs::create_directories(dir_ / "systemd-runs");
    fs::create_directories(dir_ / "bin");
    test::WriteFile(dir_ / "program/conf/programs.json", R"({"morva":{"name":"morva","version":"3.1.1"}})");
    test::WriteFile(download_, "3.1.1");
    test::WriteFile(dir_ / "guard", "#!/bin/sh\n[ \"$1\" = keep ] && echo 3.1.0 >\"$3\"\n");
    stub("systemctl", R"(echo "systemctl $*" >>"$T/calls")");
    stub("dpkg-deb", R"sh(for f; do :; done; printf 'morva %s' "$(cat "$f")")sh");
    file_do::AgentSettings s;
    s.Con.Appname = "morva";
    s.Con.Version = "3.1.0";
    s.Con.ProgramPath = (dir_ / "program").string() + "/";
    s.Con.DownloadReserve = "0";
    s.DownloadPath = (dir_ / "downloads").string();
    s.APIContext = "/api";
    s.atStart.ServerAddress = server_.url("");
    s.atStart.Frawork = "x86-deb";
    state_.install(std::move(s));
    state_.interfaces({});
    SetGuardSystemForTest({.unitDir = (dir_ / "units").string(),
                           .systemdRunning = (dir_ / "systemd-runs").string(),
                           .guardScript = (dir_ / "guard").string()});
  }
  void TearDown() override {
    SetGuardSystemForTest({});
    file_do::ResetUpgradeWatchForTest();
    utils::CloseIdleConnections();
    server_.stop();
  }
  void stub(const std::string& name, const std::string& body) {
    test::WriteFile(dir_ / "bin" / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
  }
  SelfUpgrade upgrade() const {
    return {.name = "morva",
            .to = "3.1.1",
            .digest = "0123abcd",
            .packageFile = download_.string(),
            .entryBefore = utils::Json::parse(R"({"name":"morva","version":"3.1.0","extra":1})")};
  }
  std::string store() const { return (dir_ / "program/run/rollback").string(); }

  test::TempDir dir_;
  fs::path download_ = dir_ / "downloads/morva_3.1.1.deb";
  test::ScopedEnvironmentVariable path_{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"};
  test::ScopedEnvironmentVariable calls_{"T", dir_.str()};
  test::AgentState state_;
  test::LocalServer server_;
  test::PutCapture report_{server_.routes(), "/api/patch/software/declareInfo", R"({"code":200,"message":"ok"})"};
};

TEST_F(GuardedUpgrade, KeepsTheRunningPackageWritesThePlanAndStartsTheTimer) {
  test::LogCapture log;
  EXPECT_EQ(PrepareSelfUpgrade(upgrade()), GuardedStart::Guarded) << testing::PrintToString(log.messages("WARN"));
  EXPECT_EQ(test::ReadFile(store() + "/previous.deb"), "3.1.0\n") << "rebuilt from dpkg's records by the guard";
  EXPECT_EQ(test::ReadFile(store() + "/current.deb"), "3.1.1") << "the new package, for the next upgrade";
  EXPECT_EQ(test::ReadFile(store() + "/guard"), test::ReadFile(dir_ / "guard")) << "the running package's guard";
  KeyValues plan = ReadKeyValues(store() + "/plan");
  EXPECT_EQ(plan["from"], "3.1.0");
  EXPECT_EQ(plan["to"], "3.1.1");
  EXPECT_EQ(plan["digest"], "0123abcd");
  EXPECT_EQ(plan["format"], "deb");
  EXPECT_EQ(plan["window"], "600");
  EXPECT_EQ(plan["stable"], "60");
  EXPECT_EQ(test::ReadFile(store() + "/entry.json"), R"({"extra":1,"name":"morva","version":"3.1.0"})");
  EXPECT_NE(test::ReadFile(dir_ / "units/morva-upgrade-guard.service")
                .find("ExecStart=/bin/sh " + store() + "/guard pass " + store()),
            std::string::npos);
  EXPECT_NE(test::ReadFile(dir_ / "units/morva-upgrade-guard.timer").find("OnUnitInactiveSec=5s"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(dir_ / "units/timers.target.wants/morva-upgrade-guard.timer")) << "enabled for a reboot";
  EXPECT_EQ(test::ReadFile(dir_ / "calls"), "systemctl daemon-reload\nsystemctl restart morva-upgrade-guard.timer\n");
}

TEST_F(GuardedUpgrade, WithoutSystemdOrAKeptRpmTheUpgradeGoesOnUnguardedWithOneWarning) {
  struct Case {
    std::function<void()> arrange;
    const char* warning;
  };
  const Case cases[] = {
      {[&] { fs::remove(dir_ / "systemd-runs"); }, "systemd does not run here"},
      {[&] { fs::remove(dir_ / "guard"); }, "this agent's package has no upgrade guard"},
      {[&] { state_.settings([](file_do::AgentSettings& s) { s.atStart.Frawork = "x86-rpm"; }); },
       "no .rpm of the running version 3.1.0 is kept"},
  };
  for (const Case& c : cases) {
    fs::create_directories(dir_ / "systemd-runs");
    test::WriteFile(dir_ / "guard", "#!/bin/sh\n");
    state_.settings([](file_do::AgentSettings& s) { s.atStart.Frawork = "x86-deb"; });
    c.arrange();
    test::LogCapture log;
    EXPECT_EQ(PrepareSelfUpgrade(upgrade()), GuardedStart::Unguarded);
    ASSERT_EQ(log.messages("WARN").size(), 1u);
    EXPECT_NE(log.messages("WARN")[0].find(c.warning), std::string::npos) << log.messages("WARN")[0];
    EXPECT_FALSE(fs::exists(dir_ / "calls")) << "no guard was started";
  }
}

TEST_F(GuardedUpgrade, WithoutRoomItIsRefusedOnceUntilTheRoomItNeedsIsFree) {
  state_.settings([](file_do::AgentSettings& s) { s.Con.DownloadReserve = "1000000G"; });
  test::LogCapture log;
  EXPECT_EQ(PrepareSelfUpgrade(upgrade()), GuardedStart::NoRoom);
  EXPECT_NE(log.messages("ERROR").at(0).find("no room for the upgrade to morva 3.1.1"), std::string::npos);
  EXPECT_FALSE(fs::exists(store() + "/plan")) << "nothing changed";
  EXPECT_TRUE(SelfUpgradeRemembered("3.1.1", "0123abcd"));
  EXPECT_TRUE(SelfUpgradeRemembered("3.1.1", "0123abcd"));
  EXPECT_EQ(log.messages("WARN").size(), 1u) << "said once";
  EXPECT_FALSE(SelfUpgradeRemembered("3.1.1", "ffff")) << "another digest is another offer";

  // Once the space that it needed is free, the same offer is tried again.
  ASSERT_TRUE(fs::exists(store() + "/refused"));
  test::WriteFile(store() + "/refused", "3.1.1 0123abcd 1\n");
  EXPECT_FALSE(SelfUpgradeRemembered("3.1.1", "0123abcd"));
}

TEST_F(GuardedUpgrade, TheRestoredAgentPutsBackItsEntryRemembersTheFailureAndReportsResultZero) {
  ASSERT_EQ(PrepareSelfUpgrade(upgrade()), GuardedStart::Guarded);
  ASSERT_TRUE(file_do::WriteKeyValues(store() + "/guard.state",
                                      {{"outcome", "rolled-back"}, {"reason", "its main process changed 3 times"}}));
  test::LogCapture log;
  FinishRollbackAtStart();
  EXPECT_EQ(test::ReadFile(dir_ / "program/conf/programs.json"),
            "{\"morva\":{\"extra\":1,\"name\":\"morva\",\"version\":\"3.1.0\"}}\n");
  EXPECT_TRUE(file_do::IsRememberedFailure(store(), "3.1.1", "0123abcd"));
  EXPECT_FALSE(fs::exists(store() + "/current.deb")) << "the failed package goes";
  EXPECT_TRUE(fs::exists(store() + "/previous.deb")) << "the running version's stays for the next upgrade";
  EXPECT_EQ(log.messages("WARN"), std::vector<std::string>{"rolled back from 3.1.1: its main process changed 3 times"});
  ASSERT_EQ(report_.received().size(), 1u);
  auto body = utils::Json::parse(report_.received()[0].body);
  EXPECT_EQ(body["result"], 0);
  EXPECT_EQ(body["sVersion"], "3.1.1");
  EXPECT_EQ(body["tVersion"], "3.1.0");
  EXPECT_EQ(body["sName"], "morva");

  FinishRollbackAtStart();
  EXPECT_EQ(report_.received().size(), 1u) << "once: the next start has nothing to do";
  EXPECT_TRUE(SelfUpgradeRemembered("3.1.1", "0123abcd"));
}

TEST_F(GuardedUpgrade, TheNewAgentIsWatchedOnlyWhileTheGuardHasNotDecided) {
  ASSERT_EQ(PrepareSelfUpgrade(upgrade()), GuardedStart::Guarded);
  state_.settings([](file_do::AgentSettings& s) { s.Con.Version = "3.1.1"; });
  WatchOwnUpgradeAtStart();
  EXPECT_TRUE(file_do::UpgradeWatch().Watched());
  EXPECT_EQ(ReadKeyValues(store() + "/facts")["version"], "3.1.1");
}

TEST(RollbackStore, OverlapsWithTheDownloadDirectoryByWholeComponents) {
  struct Case {
    const char* store;
    const char* downloads;
    bool overlap;
  };
  const Case cases[] = {
      {"/opt/morva/run/rollback", "/opt/morva-downloads/", false},
      {"/opt/morva/run/rollback", "/opt/morva/", true},
      {"/opt/morva/run/rollback", "/opt/morva//run/", true},
      {"/opt/morva/run/rollback", "/opt/morva/run/rollback/x/", true},
      {"/opt/morva/run/rollback", "/opt/morva/run/rollback", true},
      {"/opt/morva/run/rollback", "/opt/morva/run/rollback2", false},
      {"/opt/morva/run/rollback", "/opt/morva/run/../run/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(PathsOverlap(c.store, c.downloads), c.overlap) << c.store << " " << c.downloads;
}

}  // namespace
}  // namespace morva::softwareControl
