// `morva status` against a real agent: running or not (told by the lock, not by the pid in the
// state file), and from outside the program directory.
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/agent_world.hpp"
#include "support/distribution_pass.hpp"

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

  // The exit statuses of `systemctl status`: 0 running, 3 not running, 4 unknown.
  static constexpr int kRunning = 0, kNotRunning = 3, kUnknown = 4;

  std::string status(int exitStatus = kRunning) const {
    auto run = world_.run({"status"});
    EXPECT_EQ(run.exitStatus, exitStatus) << run.out << run.err;
    return run.out;
  }

  bool statusShows(const std::string& line) const { return status().find(line + "\n") != std::string::npos; }

  AgentWorld world_;
};

TEST_F(StatusCommand, WithoutAnAgentItSaysNotRunningAfterTheUsualLinesAndWritesNothing) {
  // No state file yet: whether an agent ever ran here is unknown.
  std::string out = status(kUnknown);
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
  std::string out = status(kUnknown);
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
  EXPECT_TRUE(world_.waitFor([&] { return status(kNotRunning).find(stale) != std::string::npos; }))
      << status(kNotRunning);
  EXPECT_NE(test::ReadFile(stateFile()).find("\"pid\": " + std::to_string(pid) + ","), std::string::npos);

  // The next agent takes the lock over.
  const int next = startAgent();
  EXPECT_NE(status().find("agent         running (pid " + std::to_string(next) + ", started "), std::string::npos)
      << status();
}

// The lines of the status text that begin with `label` (padded to the label column).
std::string lineOf(const std::string& text, const std::string& label) {
  for (const auto& line : Lines(text))
    if (line.starts_with(label + " ")) return line;
  return {};
}

TEST_F(StatusCommand, AfterAnInstallItShowsThePackageWithItsTimeAndResultAndThePolls) {
  world_.setInit("SleepTime", 6e10);  // the next poll a minute away
  world_.serve({{"distributionList", {{"pkg", OfferPackage(world_, "pkg", "1.0", "true")}}}});
  startAgent();
  ASSERT_TRUE(world_.waitForRequest("/api/patch/software/declareInfo")) << world_.log();
  ASSERT_TRUE(world_.waitFor([&] { return lineOf(status(), "next poll").find("(in ") != std::string::npos; }))
      << status();
  // The next poll is a minute after the last; a loaded machine may take a few seconds to get here.
  const std::string out = status();
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  EXPECT_TRUE(std::regex_match(lineOf(out, "last poll"), std::regex("last poll +" + time + ": 1 record"))) << out;
  EXPECT_TRUE(std::regex_match(lineOf(out, "next poll"), std::regex("next poll +" + time + R"( \(in (5\d|60) s\))")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\n  pkg +1\\.0 +" + time + "  installed\n"))) << out;
  EXPECT_EQ(lineOf(out, "signing keys"), "signing keys  none");
  EXPECT_EQ(lineOf(out, "download"), "download      none");
}

TEST_F(StatusCommand, DuringAThrottledDownloadItShowsItsProgressAndTheLogItsEntries) {
  const std::string package(1 << 21, 'p');
  world_.serve({{"distributionList", {{"pkg", OfferPackage(world_, "pkg", "1.0", "true", package)}}},
                {"downloads", {{"bytesPerSecond", 256 << 10}}}});
  startAgent();
  const std::string name = (world_.root() / "downloads/pkg.tar.gz").string();
  const std::regex progress("download +" + name + R"(: (\d+) of 2097152 bytes \((\d+) %\), [0-9.]+ KiB/s)");
  std::smatch shown;
  std::string line;
  ASSERT_TRUE(world_.waitFor([&] {
    line = lineOf(status(), "download");
    return std::regex_match(line, shown, progress) && std::stoul(shown[1]) > 0;
  })) << line;
  EXPECT_LT(std::stoul(shown[2]), 100u);
  // A download longer than 5 s writes its progress to the log as well, every tenth or 30 s.
  EXPECT_TRUE(world_.waitForLog("\tdownload of " + name + ": ")) << world_.log();
  ASSERT_TRUE(world_.waitForRequest("/api/patch/software/declareInfo")) << world_.log();
  EXPECT_TRUE(world_.waitFor([&] { return lineOf(status(), "download") == "download      none"; })) << status();
}

}  // namespace
}  // namespace morva::test
