// The metrics collector kept by the agent binary: its configuration rendered from the template
// beside the program directory, the data gateway followed through the reference server, and a
// collector started when none runs, one start at a time. A fake collector first on PATH records its
// starts.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/agent_world.hpp"

namespace morva::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const char* const kLookupPath = "/api/patch/software/getInfluxdb";
const char* const kSerial = "SN-${interval}-7";

// Whether the agent can run in a PID namespace of its own. There the process probe sees only the
// agent's own children, so collectors (or "systemctl stop telegraf" calls) of other agents running
// on this machine at the same time cannot fool it.
bool canIsolate() {
  static const bool can = [] {
    if (!std::filesystem::exists("/usr/bin/unshare")) return false;
    auto run = RunProcess({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"}, "/", 10s);
    return run.exitStatus == 0;
  }();
  return can;
}

// The threads of the agent: of the processes in its program directory (the agent, the process that
// names its call stacks, the commands it runs), the one with the most threads. 0 when none is seen.
std::size_t agentThreads(const std::filesystem::path& program) {
  std::size_t most = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path() / "cwd", error) != program || error) continue;
    auto tasks = std::filesystem::directory_iterator(entry.path() / "task", error);
    if (error) continue;
    most = std::max<std::size_t>(most, std::distance(begin(tasks), end(tasks)));
  }
  return most;
}

// The world's collector template (AgentWorld::kCollectorTemplate) lies beside the program directory.
class Collector : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = world_.root();
    program_ = world_.program();
    world_.setInit("SleepTime", 2e8);
    world_.setInit("UniqueCodeType", "SN");
    settingsText_ = R"({"ClientUsedType":"desktop","PathInfluxDB":"127.0.0.1:8089","ReportInterval":"10s",)"
                    R"("endCommand":"systemctl stop telegraf","hostname":"","note":"kept",)"
                    R"("startCommand":"telegraf --config ${installpath}/telegraf/telegraf.conf"})";
    WriteFile(program_ / "conf/telegraf.json", settingsText_);
    // The identifier is the firmware serial, which holds a placeholder of a later rendering step.
    world_.addStub("dmidecode", std::string("printf '%s\\n' 'System Information' '\tSerial Number: ") + kSerial + "'");
    fakeCollector(true);
    // The stand-in systemctl records its calls; its stop ends the fake collector, as a real stop
    // would, and with it the start command that runs it in the foreground.
    world_.addStub("systemctl", "echo \"$*\" >> \"" + (root_ / "systemctl.log").string() + "\"\n" +
                                    "[ \"$1\" != stop ] || kill \"$(cat \"" + pidFile() +
                                    "\" 2>/dev/null)\" 2>/dev/null\n" + "exit 0");
  }

  // The fake collector records its arguments and its pid; it then stays up like the real one, or
  // ends at once.
  void fakeCollector(bool staysUp) const {
    world_.addStub("telegraf", "echo \"$*\" >> \"" + (root_ / "telegraf-starts.log").string() + "\"\n" +
                                   (staysUp ? "echo $$ > \"" + pidFile() + "\"\nexec sleep 600" : "exit 0"));
  }
  std::string pidFile() const { return (root_ / "telegraf.pid").string(); }

  void serveGateway(const Json& answer) const { world_.serve({{"influxDbAddress", answer}}); }

  // In a PID namespace the first process is immune to a SIGTERM without a handler, so a small shell
  // is that process: on the SIGTERM of the test's stop it ends everything in the namespace.
  void startAgent() {
    if (!canIsolate()) {
      world_.startAgent();
      return;
    }
    world_.startAgentUnder({"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "/bin/sh", "-c",
                            "trap 'kill -KILL -1 2>/dev/null; exit 0' TERM; \"$0\" \"$@\" & wait"});
  }

  // The queries of the gateway lookups so far.
  std::vector<std::string> lookups() const {
    std::vector<std::string> out;
    for (const auto& r : world_.requestsTo(kLookupPath)) out.push_back(r["query"]);
    return out;
  }

  // Runs the agent until `lookupCount` gateway lookups have arrived and the cycle of the last one
  // has had time to end (the next cycle's lookup is awaited, then the agent stopped).
  void runCycles(std::size_t cycles) {
    startAgent();
    bool done = world_.waitForRequest(kLookupPath, cycles + 1);
    world_.stopAgent();
    ASSERT_TRUE(done) << "too few gateway lookups; agent log:\n" << world_.log();
  }

  // The identifier that the agent sent, from the first lookup's query.
  std::string identifier() const {
    auto all = lookups();
    if (all.empty()) return "<no lookup>";
    const std::string& q = all.front();
    auto from = q.find("hostName=") + 9;
    return q.substr(from, q.find("&requestDomain=") - from);
  }

  std::string rendered(const std::string& gateway) const {
    // The serial's "${interval}" is replaced too: the interval step follows the host name step.
    std::string id = identifier();
    if (auto at = id.find("${interval}"); at != std::string::npos) id.replace(at, 11, "10s");
    return "[agent]\n  hostname = \"" + id + "\"\n  interval = \"10s\"\n[[outputs.influxdb]]\n  urls = [\"udp://" +
           gateway + "\"]\n[global_tags]\n  resource_type = \"desktop\"\n";
  }

  std::vector<std::string> starts() const { return Lines(ReadFile(root_ / "telegraf-starts.log")); }
  std::string config() const { return ReadFile(root_ / "telegraf/telegraf.conf"); }

  AgentWorld world_;
  std::filesystem::path program_, root_;
  std::string settingsText_;
};

TEST_F(Collector, StartUpRendersTheTemplateAndTheSameGatewayRewritesNothing) {
  serveGateway({{"influxdb", "127.0.0.1:8089"}});
  ASSERT_NO_FATAL_FAILURE(runCycles(2));

  std::string id = identifier();
  EXPECT_TRUE(id.empty() || id == kSerial) << id;
  EXPECT_EQ(lookups().front(), "hostName=" + id + "&requestDomain=127.0.0.1&ClientUsedType=desktop");
  EXPECT_EQ(config(), rendered("127.0.0.1:8089"));
  EXPECT_EQ(ReadFile(program_ / "conf/telegraf.json"), settingsText_);
  EXPECT_EQ(world_.systemctlCalls(), (std::vector<std::string>{"stop telegraf"}));
  // "${installpath}" is the program directory's parent; the collector started once and was then
  // found running.
  EXPECT_EQ(starts(), (std::vector<std::string>{"--config " + (root_ / "telegraf/telegraf.conf").string()}));
  std::string log = world_.log();
  EXPECT_GE(Occurrences(log, "数据网关地址相同!"), 2u) << log;
  EXPECT_GE(Occurrences(log, "---------->> telegraf目前正在运行"), 2u);
  EXPECT_EQ(Occurrences(log, "现在启动telegraf"), 0u) << log;
  EXPECT_EQ(Occurrences(log, "即将更改数据网关地址"), 0u);
}

TEST_F(Collector, ANewGatewayIsWrittenAndTheCollectorRestartedOnIt) {
  serveGateway({{"influxdb", "127.0.0.1:9099"}});
  ASSERT_NO_FATAL_FAILURE(runCycles(3));

  std::string id = identifier();
  EXPECT_EQ(ReadFile(program_ / "conf/telegraf.json"),
            R"({"ClientUsedType":"desktop","PathInfluxDB":"127.0.0.1:9099","ReportInterval":"10s",)"
            R"("endCommand":"systemctl stop telegraf","hostname":)" +
                Json(id).dump() +
                R"(,"note":"kept","startCommand":"telegraf --config ${installpath}/telegraf/telegraf.conf"})" + "\n");
  EXPECT_EQ(config(), rendered("127.0.0.1:9099"));
  // Stopped and started at start-up and once more for the switch; later cycles find the gateway.
  EXPECT_EQ(world_.systemctlCalls(), (std::vector<std::string>{"stop telegraf", "stop telegraf"}));
  EXPECT_EQ(starts().size(), 2u);
  std::string log = world_.log();
  EXPECT_EQ(Occurrences(log, "即将更改数据网关地址，ldPath: 127.0.0.1:8089，newPath: 127.0.0.1:9099"), 1u) << log;
  EXPECT_GE(Occurrences(log, "数据网关地址相同!"), 1u);
}

TEST_F(Collector, AFailedLookupWarnsAndTheProbeStartsAMissingCollector) {
  fakeCollector(false);          // ends at once, so every probe finds none
  world_.serve(Json::object());  // no gateway lookup answer: a 404 page
  startAgent();
  bool started = world_.waitFor([&] { return starts().size() >= 3; });
  world_.stopAgent();
  std::string log = world_.log();
  ASSERT_TRUE(started) << log;
  EXPECT_NE(log.find("\tWARN\tmonitorProgram/telegrafSync.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("获取数据网关地址失败!\n"), std::string::npos);
  EXPECT_NE(log.find("\n---------->> telegraf目前没有启动, 现在启动telegraf\n"), std::string::npos);
  EXPECT_EQ(ReadFile(program_ / "conf/telegraf.json"), settingsText_);
  EXPECT_EQ(config(), rendered("127.0.0.1:8089"));
  EXPECT_EQ(world_.systemctlCalls(), (std::vector<std::string>{"stop telegraf"})) << "no re-initialisation";
}

TEST_F(Collector, AStartCommandThatStaysUpUnseenHoldsOneThreadAndIsNotStartedAgain) {
  // In the foreground under a name the probe does not look for: the start command never returns,
  // and no pass sees a collector.
  world_.addStub("metricsd", "echo up >> \"" + (root_ / "metricsd-starts.log").string() + "\"\nexec sleep 600");
  auto settings = Json::parse(settingsText_);
  settings["startCommand"] = "metricsd";
  settings.erase("endCommand");
  WriteFile(program_ / "conf/telegraf.json", settings.dump());
  world_.setInit("SleepTime", 1e8);
  serveGateway({{"influxdb", "127.0.0.1:8089"}});
  startAgent();
  bool early = world_.waitForRequest(kLookupPath, 3);
  std::size_t threadsEarly = agentThreads(program_);
  bool late = world_.waitForRequest(kLookupPath, 23);
  std::size_t threadsLate = agentThreads(program_);
  world_.stopAgent();
  std::string log = world_.log();
  ASSERT_TRUE(early && late) << log;

  ASSERT_GT(threadsEarly, 1u);
  // One start thread each pass would add 20; a passing thread of the agent's own may add one.
  EXPECT_LE(threadsLate, threadsEarly + 1) << "threads after 3 passes: " << threadsEarly;
  EXPECT_EQ(Lines(ReadFile(root_ / "metricsd-starts.log")).size(), 1u) << log;
  EXPECT_EQ(Occurrences(log, "正在启动  Telegraf!"), 1u);
  if (canIsolate()) {  // else another test's fake collector may be what the probe sees
    EXPECT_EQ(Occurrences(log, "Telegraf not found after its start (the start command is still running)"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "Telegraf start held back: the previous start command is still running"), 1u);
    EXPECT_EQ(Json::parse(ReadFile(program_ / "run/status.json"))["collector"]["state"],
              "previous start still running, gateway 127.0.0.1:8089");
  }
}

}  // namespace
}  // namespace morva::test
