#include "softwareControl/monitorProgram/telegraf.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "file_do/init.hpp"
#include "file_do/status.hpp"
#include "softwareControl/monitorProgram/collectorStarts.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "support/agent_state.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace morva::softwareControl {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::WriteFile;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The steps run over the whole text one after the other: hostname comes before serverUrl and
// interval, and interval before resource_type. With interval "${resource_type}" and type
// "desktop", the template "${interval}" first becomes "${resource_type}" and then "desktop".
// Turned round, a type of "${interval}" stays as it is, because that step is already over.
TEST(RenderTelegrafConf, ReplacesEveryPlaceholderInTurn) {
  struct Case {
    std::string templ, hostname, path, interval, type, expected;
  };
  const Case cases[] = {
      {"a ${hostname} b ${hostname}${hostname} c", "h1", "", "", "", "a h1 b h1h1 c"},
      {"urls = [\"${serverUrl}\"]", "", "192.0.2.10:8089", "", "", "urls = [\"udp://192.0.2.10:8089\"]"},
      {"url=${serverUrl}", "", "", "", "", "url=udp://"},
      // A value may bring in a placeholder that a later step replaces, never an earlier one.
      {"${hostname}", "id-${interval}", "", "10s", "", "id-10s"},
      {"${interval}", "", "", "${resource_type}", "desktop", "desktop"},
      {"${serverUrl}", "h", "${hostname}", "", "", "udp://${hostname}"},
      {"${resource_type}", "", "", "", "${interval}", "${interval}"},
      {"${HOSTNAME} ${host name} $hostname", "h", "", "", "", "${HOSTNAME} ${host name} $hostname"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(renderTelegrafConf(c.templ, c.hostname, c.path, c.interval, c.type), c.expected) << c.templ;
}

class CollectorControl : public ::testing::Test {
 protected:
  // The settings must be installed before GetUniqIdentify runs, since they decide where the
  // identifier comes from and the first result is cached.
  void SetUp() override {
    file_do::AgentSettings s;
    // ProgramPath ends in a slash and InstallPath does not; the start test expects ${installpath}
    // to turn into the bare root.
    s.Con.ProgramPath = (root_ / "morva").string() + "/";
    s.InstallPath = root_.str();
    state_.install(std::move(s));
    std::filesystem::create_directories(root_ / "morva/conf");
    std::filesystem::create_directories(root_ / "telegraf");
    // Settled before any log capture, so that its own first-call lines never mix in.
    identifier_ = GetUniqIdentify();
    // Queues each start instead of running it, so the tests decide when the start command runs and
    // can count the launches.
    state_.startTaskLauncher([this](std::function<void()> task) { tasks_.push_back(std::move(task)); });
  }

  // Takes raw text rather than a JSON value, so that a test can also store content that does not
  // parse.
  void settings(const std::string& json) const { WriteFile(settingsFile(), json); }
  std::filesystem::path settingsFile() const { return root_ / "morva/conf/telegraf.json"; }
  std::filesystem::path configFile() const { return root_ / "telegraf/telegraf.conf"; }
  std::filesystem::path templateFile() const { return root_ / "telegraf/telegrafinit.conf"; }

  // Runs the queued starts on the test's own thread, so the effects of a start command can be
  // checked right after the call. Clearing the queue keeps a second call from running them again.
  void runStartTasks() {
    for (auto& task : tasks_) task();
    tasks_.clear();
  }

  test::AgentState state_;
  test::TempDir root_;
  std::string identifier_;
  std::vector<std::function<void()>> tasks_;
};

TEST_F(CollectorControl, InitStopsRendersAndLaunchesTheStart) {
  std::string r = root_.str();
  // The single quotes stop the shell from expanding ${installpath} itself, so the written file
  // shows whether the program replaced it. The start command holds it twice to show that both
  // places are filled in.
  std::string stop = "printf '%s' '${installpath}' > " + r + "/stop-arg";
  std::string start = "printf '%s|%s' '${installpath}' '${installpath}' > " + r + "/start-arg";
  // The hostname is left empty on purpose: the rendered file must show the computed identifier,
  // not this member.
  settings(utils::Json{
      {"ClientUsedType", "desktop"},
      {"PathInfluxDB", "192.0.2.10:8089"},
      {"ReportInterval", "10s"},
      {"hostname", ""},
      {"endCommand", stop},
      {"startCommand",
       start}}.dump());
  WriteFile(templateFile(),
            "host=${hostname}\nagain=${hostname}\nurl=${serverUrl}\nevery=${interval}\ntype=${resource_type}\n"
            "keep=${other}\n");
  test::LogCapture log;
  InitTelegraf();

  EXPECT_TRUE(IsinitedTelegraf());
  // The stop command goes to the shell as it stands.
  EXPECT_EQ(ReadFile(root_ / "stop-arg"), "${installpath}");
  EXPECT_EQ(ReadFile(configFile()), "host=" + identifier_ + "\nagain=" + identifier_ +
                                        "\nurl=udp://192.0.2.10:8089\nevery=10s\ntype=desktop\nkeep=${other}\n");
  // Launched, not waited for: the start has not run yet.
  ASSERT_EQ(tasks_.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "start-arg"));
  runStartTasks();
  EXPECT_EQ(ReadFile(root_ / "start-arg"), r + "|" + r);

  // The order matters here: stop, target path, settings dump, start. The dump lists keys in sorted
  // order, shows an empty hostname as "hostname:", and holds the start command with its
  // placeholder not yet replaced.
  EXPECT_EQ(
      log.messages("INFO"),
      (std::vector<std::string>{
          "停止Telegraf完成，命令：" + stop,
          "telegraf保存地址:" + r + "/telegraf/telegraf.conf.",
          "commodJson: \n map[ClientUsedType:desktop PathInfluxDB:192.0.2.10:8089 ReportInterval:10s endCommand:" +
              stop + " hostname: startCommand:" + start + "]",
          "正在启动  Telegraf!",
      }));
  EXPECT_TRUE(log.at("ERROR").empty());
}

// A stop command that fails produces the error and still the line saying that the stop is done;
// rendering and launching go on as usual.
TEST_F(CollectorControl, AFailingStopCommandIsLoggedAndTheRestFollows) {
  settings(
      R"({"ClientUsedType":"d","PathInfluxDB":"p","ReportInterval":"1s","endCommand":"exit 1","startCommand":"true"})");
  WriteFile(templateFile(), "${interval}");
  test::LogCapture log;
  InitTelegraf();
  auto errors = log.messages("ERROR");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "停止Telegraf异常：exit status 1");
  auto info = log.messages("INFO");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.front(), "停止Telegraf完成，命令：exit 1");
  EXPECT_EQ(ReadFile(configFile()), "1s");
  EXPECT_EQ(tasks_.size(), 1u);
}

TEST_F(CollectorControl, CommandsThatAreAbsentOrNotTextsRunNothing) {
  // Each text is spliced in before the closing brace, hence the leading comma. Together they cover
  // absent members, a number, an array, null and an object.
  for (const char* commands :
       {"", R"(,"endCommand":5,"startCommand":["true"])", R"(,"endCommand":null,"startCommand":{})"}) {
    SCOPED_TRACE(commands);
    settings(std::string(R"({"ClientUsedType":"d","PathInfluxDB":"p","ReportInterval":"1s")") + commands + "}");
    WriteFile(templateFile(), "x");
    test::LogCapture log;
    InitTelegraf();
    EXPECT_TRUE(tasks_.empty());
    EXPECT_TRUE(log.at("ERROR").empty());
    auto info = log.messages("INFO");
    // Only the target path and the settings dump are logged; a stop or a start would each add a
    // line of its own.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_TRUE(info[0].starts_with("telegraf保存地址:"));
    EXPECT_TRUE(info[1].starts_with("commodJson: \n map[ClientUsedType:d ")) << info[1];
  }
}

TEST_F(CollectorControl, UnusableSettingsFile) {
  std::string missing = "telegraf.json 读取不成功open " + settingsFile().string() + ": no such file or directory";
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::vector<std::string> errors;     // of InitTelegraf
    std::vector<std::string> info;
  };
  const std::string noStart = "commodJson: \n map[]";
  // A missing file is reported three times during one InitTelegraf, an unusable one only once.
  // Content that does not decode into an object reaches the dump as an empty map, while an object
  // with a missing or mistyped key is dumped with the members it has. In neither case is anything
  // launched.
  const Case cases[] = {
      {std::nullopt, {missing, missing, missing}, {}},
      {"[]", {"telegraf.json 读取不成功cannot decode a JSON array into an object"}, {noStart}},
      {"{} trailing", {"telegraf.json 读取不成功invalid character after top-level value"}, {noStart}},
      {R"({"ClientUsedType":"d","PathInfluxDB":"p","ReportInterval":10})",
       {"telegraf.json 读取不成功the key \"ReportInterval\" is missing or does not hold a JSON string"},
       {"commodJson: \n map[ClientUsedType:d PathInfluxDB:p ReportInterval:10]"}},
      {R"({"ClientUsedType":"d","ReportInterval":"1s"})",
       {"telegraf.json 读取不成功the key \"PathInfluxDB\" is missing or does not hold a JSON string"},
       {"commodJson: \n map[ClientUsedType:d ReportInterval:1s]"}},
  };
  // If rendering went ahead, the configuration would become the identifier, so finding "previous"
  // afterwards proves that nothing was written.
  WriteFile(templateFile(), "${hostname}");
  WriteFile(configFile(), "previous");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<no file>"));
    std::filesystem::remove(settingsFile());
    if (c.content) settings(*c.content);
    // Cleared for each case, so the check below shows that InitTelegraf sets the flag even when
    // the settings are unusable.
    state_.telegrafInited(false);
    {
      test::LogCapture log;
      InitTelegraf();
      EXPECT_EQ(log.messages("ERROR"), c.errors);
      EXPECT_EQ(log.messages("INFO"), c.info);
    }
    EXPECT_TRUE(IsinitedTelegraf());
    EXPECT_TRUE(tasks_.empty());
    EXPECT_EQ(ReadFile(configFile()), "previous");

    // The settings file is not rewritten either, and not created when it is missing.
    if (c.content && c.content->starts_with("{\"")) continue;  // an object is no failure there
    // Only the missing file, "[]" and "{} trailing" get here. The new address would show up in the
    // file if it were rewritten after all.
    file_do::Live().PathInfluxDB.Set("192.0.2.1:1");
    test::LogCapture log;
    ChangeTelegrafJson();
    ASSERT_EQ(log.at("ERROR").size(), 1u);
    EXPECT_EQ(log.at("ERROR")[0].firstLine(), c.errors.front());
    EXPECT_EQ(std::filesystem::exists(settingsFile()), c.content.has_value());
    if (c.content) {
      EXPECT_EQ(ReadFile(settingsFile()), *c.content);
    }
  }
}

TEST_F(CollectorControl, MissingOrEmptyTemplate) {
  settings(R"({"ClientUsedType":"d","PathInfluxDB":"p","ReportInterval":"1s","startCommand":"true"})");
  WriteFile(configFile(), "previous");
  {
    test::LogCapture log;
    InitTelegraf();
    EXPECT_EQ(log.messages("ERROR"),
              (std::vector<std::string>{"open " + templateFile().string() + ": no such file or directory"}));
    EXPECT_EQ(ReadFile(configFile()), "previous");
    EXPECT_EQ(tasks_.size(), 1u) << "the start still runs";
  }
  runStartTasks();
  WriteFile(templateFile(), "");
  test::LogCapture log;
  InitTelegraf();
  EXPECT_EQ(ReadFile(configFile()), "");
}

TEST_F(CollectorControl, ALaunchThatFailsIsLoggedInsteadOfTheStartMessage) {
  settings(R"({"startCommand":"true"})");
  state_.startTaskLauncher([](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  test::LogCapture log;
  StartTelegraf();
  EXPECT_EQ(log.messages("ERROR"), (std::vector<std::string>{"Telegraf 启动异常!"}));
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"commodJson: \n map[startCommand:true]"}));

  // Nothing runs, so nothing holds the next start back.
  state_.startTaskLauncher([this](std::function<void()> task) { tasks_.push_back(std::move(task)); });
  StartTelegraf();
  EXPECT_EQ(tasks_.size(), 1u);
}

TEST_F(CollectorControl, TheStartReturnsWhileTheStartCommandStillRuns) {
  state_.startTaskLauncher({});  // a thread of its own
  std::string r = root_.str();
  settings(utils::Json{{"startCommand", "while [ ! -e " + r + "/go ]; do sleep 0.01; done; touch " + r + "/started"}}
               .dump());
  test::LogCapture log;
  StartTelegraf();
  EXPECT_TRUE(contains(log.messages("INFO"), "正在启动  Telegraf!"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "started"));
  // A second start while that command runs is held back.
  StartTelegraf();
  EXPECT_TRUE(contains(log.messages("INFO"),
                       "Telegraf start held back: the previous start command is still running; "
                       "no other start until it returns"));
  EXPECT_EQ(file_do::Status().Snapshot()["collector"]["state"], "previous start still running, gateway ");
  WriteFile(root_ / "go", "");
  EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(root_ / "started"); }, 20s));

  // Its thread gives the slot back when the command returns.
  EXPECT_TRUE(test::WaitUntil([] { return !CollectorStarts().Running(); }, 20s));
  std::filesystem::remove(root_ / "started");
  StartTelegraf();
  EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(root_ / "started"); }, 20s));
}

TEST_F(CollectorControl, ChangeTelegrafJsonKeepsUnknownMembersAndSortsKeys) {
  settings(R"({"note":{"z":1,"a":[1.5,"<x>"]},"hostname":"old","PathInfluxDB":"old:1","ClientUsedType":"desktop",)"
           R"("ReportInterval":"10s","endCommand":"systemctl stop telegraf"})");
  file_do::Live().PathInfluxDB.Set("192.0.2.10:8089");
  test::LogCapture log;
  ChangeTelegrafJson();
  // Going through Json gives the identifier the same quoting and escaping as in the written file.
  utils::Json hostname = identifier_;
  EXPECT_EQ(ReadFile(settingsFile()),
            R"({"ClientUsedType":"desktop","PathInfluxDB":"192.0.2.10:8089","ReportInterval":"10s",)"
            R"("endCommand":"systemctl stop telegraf","hostname":)" +
                hostname.dump() + R"(,"note":{"a":[1.5,"\u003cx\u003e"],"z":1}})" + "\n");
  auto info = log.messages("INFO");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(),
            "map[ClientUsedType:desktop PathInfluxDB:192.0.2.10:8089 ReportInterval:10s "
            "endCommand:systemctl stop telegraf hostname:" +
                identifier_ + " note:map[a:[1.5 <x>] z:1]]");

  // Missing members are added.
  settings("{}");
  ChangeTelegrafJson();
  EXPECT_EQ(ReadFile(settingsFile()), R"({"PathInfluxDB":"192.0.2.10:8089","hostname":)" + hostname.dump() + "}\n");
}

}  // namespace
}  // namespace morva::softwareControl
