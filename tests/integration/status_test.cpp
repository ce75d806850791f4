// `morva status` against a real agent: running or not (told by the lock, not by the pid in the
// state file), and from outside the program directory.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/agent_world.hpp"

namespace morva::test {
namespace {

const std::string kBanner =
    "\n    ******** MORVA version 3.1.0 ********\n    * 软件分发\n    * 硬件信息采集\n    * 配置监控\n"
    "    ************************************\n\n";

class StatusCommand : public ::testing::Test {
 protected:
  std::filesystem::path stateFile() const { return world_.program() / "run/status.json"; }

  // Starts the agent and waits until its state file names it.
  int startAgent() {
    int pid = world_.startAgent().pid();
    EXPECT_TRUE(world_.waitForFile(stateFile(), "\"pid\": " + std::to_string(pid) + ","))
        << world_.agent().out() << world_.agent().err();
    return pid;
  }

  std::string status() const {
    auto run = world_.run({"status"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    return run.out;
  }

  bool statusShows(const std::string& line) const { return status().find(line + "\n") != std::string::npos; }

  AgentWorld world_;
};

TEST_F(StatusCommand, WithoutAnAgentItSaysNotRunningAfterTheUsualLinesAndWritesNothing) {
  std::string out = status();
  EXPECT_TRUE(out.starts_with(kBanner + "Con.ProgramPath:\n文件路径：" + world_.program().string() + "\n")) << out;
  EXPECT_NE(out.find("\nagent         not running\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nserver        " + world_.serverAddress() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\npackages      0 packages in conf/programs.json\n"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(world_.program() / "run"));
  EXPECT_EQ(world_.log(), "") << "a command starts no log";
}

TEST_F(StatusCommand, ASettingsFaultIsReportedAsForTheOtherCommandsAndTheStateStillShown) {
  const int pid = startAgent();
  // Start-up rewrites init.json; the first poll comes after it.
  ASSERT_TRUE(world_.waitForRequest("/api/patch/software/getSoftWareVersion"));
  WriteFile(world_.program() / "conf/init.json", "{}");
  std::string out = status();
  EXPECT_NE(out.find("FATAL! panicked: conf/init.json: the key \"Frawork\""), std::string::npos) << out;
  EXPECT_NE(out.find("\nagent         running (pid " + std::to_string(pid) + ", started "), std::string::npos) << out;
}

TEST_F(StatusCommand, ARunningAgentWithItsPidAndServerAlsoFromAnotherDirectory) {
  const int pid = startAgent();
  const std::string running = "agent         running (pid " + std::to_string(pid) + ", started ";
  EXPECT_NE(status().find(running), std::string::npos) << status();
  EXPECT_TRUE(statusShows("server        " + world_.serverAddress()));

  // The packaged binary lies in its program directory; the command is run from elsewhere.
  const auto binary = world_.program() / "morva";
  std::filesystem::copy_file(MORVA_BINARY, binary);
  auto elsewhere = RunProcess(Launched({binary.string(), "status"}), world_.root(), kPatience, world_.environment());
  EXPECT_EQ(elsewhere.exitStatus, 0);
  EXPECT_NE(elsewhere.out.find("文件路径：" + world_.program().string() + "\n"), std::string::npos) << elsewhere.out;
  EXPECT_NE(elsewhere.out.find(running), std::string::npos) << elsewhere.out;
  EXPECT_NE(elsewhere.out.find("\nprogram dir   " + world_.program().string() + " (the binary's;"), std::string::npos)
      << elsewhere.out;
  EXPECT_EQ(elsewhere.out.find("FATAL"), std::string::npos) << elsewhere.out;
}

TEST_F(StatusCommand, AnAgentKilledHardIsNotRunningThoughTheFileNamesItsPid) {
  const int pid = startAgent();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const std::string stale = "agent         not running (last run: pid " + std::to_string(pid) + ", started ";
  EXPECT_TRUE(world_.waitFor([&] { return status().find(stale) != std::string::npos; })) << status();
  EXPECT_NE(test::ReadFile(stateFile()).find("\"pid\": " + std::to_string(pid) + ","), std::string::npos);

  // The next agent takes the lock over.
  const int next = startAgent();
  EXPECT_NE(status().find("agent         running (pid " + std::to_string(next) + ", started "), std::string::npos)
      << status();
}

}  // namespace
}  // namespace morva::test
