// The agent binary started in a temporary program directory: command line, banner, configuration
// lines, bad settings files and the log files.
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "support/agent_world.hpp"
#include "support/local_server.hpp"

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

const char* const kListPath = "/api/patch/software/getSoftWareVersion";

class AgentStartup : public ::testing::Test {
 protected:
  void SetUp() override { freshWorld(); }

  // Each test names its own log settings; by default the built-in ones (the log goes to the working
  // directory).
  void freshWorld() {
    world_.reset();
    world_.emplace();
    program_ = world_->program();
    world_->writeAppConf("");
  }

  // Runs the agent to its end.
  ProcessResult agent(const std::vector<std::string>& args) { return world_->run(args); }

  // Starts the agent, waits until `ready` holds while it stays up, and stops it; the stopped
  // process, for what it printed.
  BackgroundProcess& runUntil(const std::function<bool()>& ready, const std::vector<std::string>& args = {}) {
    auto& agent = world_->startAgent(args);
    EXPECT_TRUE(world_->waitFor(ready)) << "not seen in time; the agent printed:\n" << agent.out() << agent.err();
    EXPECT_TRUE(agent.running()) << "the agent must stay up: " << agent.out();
    world_->stopAgent();
    return agent;
  }

  // The first poll comes after every start-up step: the reference server sees when they are over.
  bool polled() const { return !world_->requestsTo(kListPath).empty(); }

  std::string configLines() const {
    return "Con.ProgramPath:\n文件路径：" + std::filesystem::canonical(program_).string() + "\n";
  }

  std::string todaysLog(const std::string& base = "ZKTelvaroClient") const {
    char date[32];
    std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
    return (program_ / (base + "." + date + ".log")).string();
  }

  std::optional<AgentWorld> world_;
  std::filesystem::path program_;
};

TEST_F(AgentStartup, VersionPrintsBannerAndConfigurationLinesOnly) {
  auto run = agent({"version"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, kBanner + configLines());
  EXPECT_FALSE(std::filesystem::exists(todaysLog()));
}

TEST_F(AgentStartup, ConfigPrintsRecordServerAddressAndClientType) {
  const std::string record =
      "{morva  " + std::to_string(world_->httpPort()) + " " + std::to_string(world_->udpPort()) + "      3.1.0   }\n";
  for (const auto& args : {std::vector<std::string>{"config"}, {"config", "more", "args"}, {"--", "config"}}) {
    auto run = agent(args);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, kBanner + configLines() + record + world_->serverAddress() + "\ndesktop\n");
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
  // An entry reaches the file, then the console: the file as it was when the console had caught up
  // with it, once the start-up is over.
  std::string log;
  auto& run = runUntil(
      [&] {
        log = ReadFile(todaysLog());
        return polled() && world_->agent().out().find(log) != std::string::npos;
      },
      {"run"});
  EXPECT_TRUE(run.out().starts_with(kBanner + configLines())) << run.out();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\tINFO\tmain/startup\.cpp:\d+\tversion info: \n)")))
      << log;
  EXPECT_NE(log.find(kBanner.substr(0, kBanner.size() - 1)), std::string::npos);
  EXPECT_NE(run.out().find(log), std::string::npos) << "console mirrors the file";
  EXPECT_EQ(std::filesystem::read_symlink(program_ / "ZKTelvaroClient"), std::filesystem::path(todaysLog()).filename());
}

// With `morva` on the search path a second agent is easily started by hand: it ends at once, with
// one line, and leaves the running agent's log alone; the commands still answer.
TEST_F(AgentStartup, ASecondAgentInTheSameProgramDirectoryEndsAtOnceWithOneLine) {
  world_->writeAppConf(AgentWorld::kLogLines);
  const int pid = world_->startAgent().pid();
  ASSERT_TRUE(world_->waitFor([&] { return polled(); })) << world_->agent().out();
  const std::string logBefore = world_->log();

  auto second = agent({});
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.err, "morva: another agent runs in this program directory (pid " + std::to_string(pid) +
                            ", holding run/agent.lock): this one ends; `morva status` shows what it does\n");
  EXPECT_EQ(second.out, kBanner + configLines());
  EXPECT_EQ(Occurrences(world_->log(), "version info: "), 1u) << "the second agent wrote to the log";
  for (const auto& args : {std::vector<std::string>{"status"}, {"version"}, {"config"}, {"-h"}})
    EXPECT_EQ(agent(args).exitStatus, 0) << args[0];
  EXPECT_TRUE(world_->agent().running());
  EXPECT_TRUE(world_->log().starts_with(logBefore));
}

TEST_F(AgentStartup, ASleepTimeBelowZeroIsTakenWithOneWarnEntry) {
  // Refusing it would end every start, and a restarting service manager would start it again and
  // again: the agent runs, its pauses at the loop runner's floor.
  world_->setInit("SleepTime", -1);
  runUntil([&] { return polled(); });
  std::string log = ReadFile(todaysLog());
  EXPECT_EQ(Occurrences(log, "\tWARN\tfile_do/init.cpp:"), 1u) << log;
  EXPECT_EQ(Occurrences(log, "conf/init.json: the key \"SleepTime\" holds -1, below 0: its pauses last 100 ms\n"), 1u)
      << log;
}

TEST_F(AgentStartup, LogSettingsFromAppConf) {
  world_->setInit("ServerAddress", DeadAddress());  // nothing answers the poll
  world_->writeAppConf("log_console = yes\nlog_level = warn\nlog_file = logs/agent\n");
  auto& quiet = runUntil([&] { return ReadFile(todaysLog("logs/agent")).find("\tERROR\t") != std::string::npos; });
  EXPECT_EQ(quiet.out(), kBanner + configLines()) << "nothing mirrored, nothing at info";
  std::string warnLog = ReadFile(todaysLog("logs/agent"));
  EXPECT_EQ(warnLog.find("version info: "), std::string::npos) << "info is below the threshold";
  EXPECT_NE(warnLog.find("\tERROR\t"), std::string::npos) << "the unanswered poll is an error: " << warnLog;

  world_->writeAppConf("log_console = yes\nlog_file = logs/agent\n");
  world_->startAgent();
  EXPECT_TRUE(world_->waitForFile(todaysLog("logs/agent"), "version info: "));
}

TEST_F(AgentStartup, LogDirectoryThatCannotBeCreatedLosesFileEntriesOnly) {
  WriteFile(program_ / "blocker", "a plain file where a directory is expected");
  world_->writeAppConf("log_file = blocker/agent\n");
  auto& run = runUntil([&] {
    return world_->agent().out().find("\tINFO\tmain/startup.cpp:") != std::string::npos &&
           world_->agent().err().find("blocker/agent.") != std::string::npos;
  });
  EXPECT_NE(run.out().find("\tINFO\tmain/startup.cpp:"), std::string::npos) << run.out();
  EXPECT_NE(run.err().find("blocker/agent."), std::string::npos) << run.err();
}

TEST_F(AgentStartup, LogFileWithAnUnknownDateFieldSilencesTheRun) {
  world_->writeAppConf("log_file = agent%Q\n");
  // Nothing is printed after the line: seen once the start-up is over.
  auto& run = runUntil([&] { return polled(); });
  EXPECT_EQ(run.out(), kBanner + configLines() +
                           "Get Write Syncer Failed err:pattern agent%Q.%Y-%m-%d.log: unknown date field %Q\n");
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
    freshWorld();
    WriteFile(program_ / "conf" / c.file, c.content);
    for (std::string command : {"version", "run"}) {
      SCOPED_TRACE(c.file + " " + command);
      // An unreadable app.conf is no fault: the agent runs on with built-in settings (and so on the
      // built-in ports).
      bool ends = command == "version" || c.file != "app.conf";
      std::string out;
      if (ends) {
        auto run = agent({command});
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitStatus, 0);
        out = run.out;
      } else {
        out = runUntil([&] { return world_->agent().out().find(c.expected) != std::string::npos; }, {command}).out();
      }
      EXPECT_TRUE(out.starts_with(kBanner)) << out;
      EXPECT_NE(out.find(c.expected), std::string::npos) << out;
      if (c.file != "app.conf") {
        EXPECT_NE(out.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
      }
    }
  }
}

TEST_F(AgentStartup, MissingAppConfKeepsBuiltInLogSettings) {
  // Without app.conf the agent runs on its built-in settings, built-in ports included.
  std::filesystem::remove(program_ / "conf/app.conf");
  // The log file would have been opened at the start: none once the start-up is over.
  auto& run = runUntil([&] { return polled(); });
  auto missing = "open ./conf/app.conf: no such file or directory";
  EXPECT_NE(run.out().find(std::string("load config file fail!") + missing), std::string::npos) << run.out();
  EXPECT_NE(run.out().find(std::string("\n") + missing + "\n"), std::string::npos);
  EXPECT_NE(run.out().find("\x1b[34mINFO\x1b[0m"), std::string::npos) << "built-in coloured form";
  EXPECT_FALSE(std::filesystem::exists(todaysLog()));
}

}  // namespace
}  // namespace morva::test
