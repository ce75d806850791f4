// The agent binary started in a temporary program directory: command line, banner, configuration
// lines, bad settings files and the log files.
#include <gtest/gtest.h>

#include <regex>

#include "support/agent_sandbox.hpp"
#include "support/test_support.hpp"

namespace morva::test {
namespace {

using namespace std::chrono_literals;

const std::string kBanner =
    "\n    ******** MORVA version 3.1.0 ********\n    * 软件分发\n    * 硬件信息采集\n    * 配置监控\n"
    "    ************************************\n\n";
const std::string kUsage =
    "ZKTelvaro Client, The plugin-driven server agent for collecting and reporting metrics.\n\n"
    "Usage:\n\n  main [commands|flags]\n\nThe commands & flags are:\n\n"
    "  version             print the version to stdout\n\nExamples:\n\n"
    "  # get the version:\n  main version\n\n";

class AgentStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<AgentSandbox>();
    program_ = sandbox_->program();
    // Each test names its own settings; the log goes to the working directory.
    setAppConf("appname = morva\nhttpport = 8080\nupdPort = 8765\nversion = 3.1.0\n");
  }

  void setAppConf(const std::string& text) { WriteFile(program_ / "conf/app.conf", text); }

  // Runs the agent with the arguments; a run that stays up is ended after `deadline`.
  ProcessResult agent(const std::vector<std::string>& args, std::chrono::milliseconds deadline = 20s) {
    return sandbox_->run(args, deadline);
  }

  std::string configLines() const {
    return "Con.ProgramPath:\n文件路径：" + std::filesystem::canonical(program_).string() + "\n";
  }

  std::string todaysLog(const std::string& base = "ZKTelvaroClient") const {
    char date[32];
    std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
    return (program_ / (base + "." + date + ".log")).string();
  }

  std::unique_ptr<AgentSandbox> sandbox_;
  std::filesystem::path program_;
};

TEST_F(AgentStartup, VersionPrintsBannerAndConfigurationLinesOnly) {
  auto run = agent({"version"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, kBanner + configLines());
  EXPECT_FALSE(std::filesystem::exists(todaysLog()));
}

TEST_F(AgentStartup, ConfigPrintsRecordServerAddressAndClientType) {
  for (const auto& args : {std::vector<std::string>{"config"}, {"config", "more", "args"}, {"--", "config"}}) {
    auto run = agent(args);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, kBanner + configLines() + "{morva  8080 8765      3.1.0   }\nhttp://127.0.0.1:8000\ndesktop\n");
  }
}

TEST_F(AgentStartup, OptionsPrintUsageWithoutBanner) {
  struct Case {
    std::string arg, err;
  };
  for (const Case& c : {Case{"-h", ""}, Case{"-help", ""}, Case{"-v", "flag provided but not defined: -v\n"},
                        Case{"---x", "bad flag syntax: ---x\n"}}) {
    auto run = agent({c.arg, "version"});
    EXPECT_EQ(run.exitStatus, 0) << c.arg;
    EXPECT_EQ(run.out, kUsage) << c.arg;
    EXPECT_EQ(run.err, c.err) << c.arg;
  }
}

TEST_F(AgentStartup, RunningAgentLogsTheBannerToFileAndConsoleWithALink) {
  auto run = agent({"run"}, 3s);
  EXPECT_TRUE(run.timedOut) << "the agent must stay up: " << run.out;
  EXPECT_TRUE(run.out.starts_with(kBanner + configLines())) << run.out;
  std::string log = ReadFile(todaysLog());
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\tINFO\tmain/startup\.cpp:\d+\tversion info: \n)")))
      << log;
  EXPECT_NE(log.find(kBanner.substr(0, kBanner.size() - 1)), std::string::npos);
  EXPECT_NE(run.out.find(log), std::string::npos) << "console mirrors the file";
  EXPECT_EQ(std::filesystem::read_symlink(program_ / "ZKTelvaroClient"),
            std::filesystem::path(todaysLog()).filename());
}

TEST_F(AgentStartup, LogSettingsFromAppConf) {
  setAppConf("log_console = yes\nlog_level = warn\nlog_file = logs/agent\n");
  auto quiet = agent({}, 3s);
  EXPECT_EQ(quiet.out, kBanner + configLines()) << "nothing mirrored, nothing at info";
  std::string warnLog = ReadFile(todaysLog("logs/agent"));
  EXPECT_EQ(warnLog.find("version info: "), std::string::npos) << "info is below the threshold";
  EXPECT_NE(warnLog.find("\tERROR\t"), std::string::npos) << "the unanswered poll is an error: " << warnLog;

  setAppConf("log_console = yes\nlog_file = logs/agent\n");
  agent({}, 3s);
  EXPECT_NE(ReadFile(todaysLog("logs/agent")).find("version info: "), std::string::npos);
}

TEST_F(AgentStartup, LogDirectoryThatCannotBeCreatedLosesFileEntriesOnly) {
  WriteFile(program_ / "blocker", "a plain file where a directory is expected");
  setAppConf("log_file = blocker/agent\n");
  auto run = agent({}, 3s);
  EXPECT_TRUE(run.timedOut);
  EXPECT_NE(run.out.find("\tINFO\tmain/startup.cpp:"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("blocker/agent."), std::string::npos) << run.err;
}

TEST_F(AgentStartup, LogFileWithAnUnknownDateFieldSilencesTheRun) {
  setAppConf("log_file = agent%Q\n");
  auto run = agent({}, 3s);
  EXPECT_TRUE(run.timedOut);
  EXPECT_EQ(run.out, kBanner + configLines() + "Get Write Syncer Failed err:pattern agent%Q.%Y-%m-%d.log: unknown date field %Q\n");
}

TEST_F(AgentStartup, BadSettingsFilesEndInOrderWithTheirMessages) {
  struct Case {
    std::string file, content, expected;
  };
  const Case cases[] = {
      {"init.json", "", "FATAL! panicked: conf/init.json: the key \"Frawork\""},
      {"init.json", "garbage{", "FATAL! panicked: conf/init.json: the key \"Frawork\""},
      {"init.json", R"({"InterName":"eth0"})", "FATAL! panicked: conf/init.json: the key \"Frawork\""},
      {"telegraf.json", "[]", "FATAL! panicked: conf/telegraf.json: the key \"hostname\""},
      {"app.conf", "garbage without separator\n", "load config file fail!./conf/app.conf: line 1"},
  };
  for (const auto& c : cases) {
    SetUp();
    WriteFile(program_ / "conf" / c.file, c.content);
    for (std::string command : {"version", "run"}) {
      auto run = agent({command}, 5s);
      // An unreadable app.conf is no fault: the agent runs on with built-in settings.
      bool ends = command == "version" || c.file != "app.conf";
      EXPECT_EQ(run.timedOut, !ends) << c.file << " " << command;
      if (ends) {
        EXPECT_EQ(run.exitStatus, 0) << c.file;
      }
      EXPECT_TRUE(run.out.starts_with(kBanner)) << run.out;
      EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.file << ":\n" << run.out;
      if (c.file != "app.conf") {
        EXPECT_NE(run.out.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
      }
    }
  }
}

TEST_F(AgentStartup, MissingAppConfKeepsBuiltInLogSettings) {
  std::filesystem::remove(program_ / "conf/app.conf");
  auto run = agent({}, 3s);
  EXPECT_TRUE(run.timedOut);
  auto missing = "open ./conf/app.conf: no such file or directory";
  EXPECT_NE(run.out.find(std::string("load config file fail!") + missing), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(std::string("\n") + missing + "\n"), std::string::npos);
  EXPECT_NE(run.out.find("\x1b[34mINFO\x1b[0m"), std::string::npos) << "built-in coloured form";
  EXPECT_FALSE(std::filesystem::exists(todaysLog()));
}

}  // namespace
}  // namespace morva::test
