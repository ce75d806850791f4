// The terminal's identity at start-up, end to end: the agent binary with stub system programs first on
// PATH settles its identifier, rewrites its platform value, writes the launcher files and reports
// itself to the reference management server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/devserver_process.hpp"
#include "support/agent_sandbox.hpp"
#include "support/test_support.hpp"

namespace morva::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const char* const kReportPath = "/api/patch/software/terminalInfo";
const char* const kListPath = "/api/patch/software/getSoftWareVersion";

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<AgentSandbox>();
    program_ = sandbox_->program();
    std::filesystem::create_directories(dir() / "scenario");
    std::filesystem::create_directories(dir() / "client-helper");
    WriteFile(program_ / "conf/app.conf",
              "appname = morva\nhttpport = 18080\nversion = 3.1.0\nlog_console = false\nlog_file = agent\n"
              "log_level = debug\n");
    WriteFile(program_ / "conf/telegraf.json",
              R"({"ClientUsedType":"desktop","PathInfluxDB":"127.0.0.1:8089","ReportInterval":"60s","hostname":""})");
    server_ = std::make_unique<DevServerProcess>(DevServerOptions{
        MORVA_DEVSERVER, dir() / "scenario",
        dir() / "requests.jsonl"});
    init_ = {{"APIContext", "/api"},
             {"Browser", "fakebrowser"},
             {"DownloadPath", (dir() / "downloads").string()},
             {"Frawork", "x86-rpm"},
             {"GetInfluxDbAddress", "/patch/software/getInfluxdb"},
             {"GetSoftWare", "/patch/software/getSoftWareVersion"},
             {"InterName", ""},
             {"ServerAddress", server_->BaseUrl()},
             {"SleepTime", 6e10},
             {"UniqueCodeType", "SN"},
             {"UrlActivate", "/#/terminal/activate"},
             {"WebContext", "/web"},
             {"ZZ-unknown", {{"kept", {1, "two", nullptr}}}}};
    WriteFile(program_ / "conf/init.json", init_.dump(1, '\t'));
    sandbox_->addStub("uname", "[ \"$1\" = -m ] && echo aarch64");
    sandbox_->addStub("rpm", "exit 0");
    sandbox_->addStub("dpkg", "exit 0");
    sandbox_->addStub("fakebrowser", "exit 0");
    serial("PF-42");
  }

  void serial(const std::string& value) const {
    sandbox_->addStub("dmidecode", "printf '# dmidecode 3.4\\nSystem Information\\n\\tSerial Number: " + value + "\\n'");
  }

  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const auto& line : Lines(ReadFile(dir() / "requests.jsonl"))) out.push_back(Json::parse(line));
    return out;
  }

  bool polled() const {
    for (const auto& r : requests())
      if (r["path"] == kListPath) return true;
    return false;
  }

  std::string agentLog() const {
    std::string text;
    for (const auto& f : std::filesystem::directory_iterator(program_))
      if (f.path().filename().string().starts_with("agent.") && !f.is_symlink()) text += ReadFile(f.path());
    return text;
  }

  const std::filesystem::path& dir() const { return sandbox_->root(); }

  std::unique_ptr<AgentSandbox> sandbox_;
  std::filesystem::path program_;
  std::unique_ptr<DevServerProcess> server_;
  Json init_;
};

TEST_F(Identity, SerialNumberModeReportsWritesLaunchersAndPlatform) {
  auto agent = sandbox_->start();
  // The poll loop begins only after every start-up step is done.
  bool started = WaitUntil([&] { return polled(); }, 60s);
  agent->stop();
  ASSERT_TRUE(started) << agentLog();

  std::vector<Json> reports;
  for (const auto& r : requests())
    if (r["path"] == kReportPath) reports.push_back(r);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["method"], "PUT");
  EXPECT_EQ(reports[0]["headers"]["Content-Type"], "application/json;charset=utf-8");
  EXPECT_EQ(reports[0]["body"],
            R"({"clientType":"desktop","frawork":"arm-deb","remark":"启动上报.desktop.60s.PF-42","tVersion":"3.1.0","uniqueCode":"PF-42"})");
  EXPECT_NE(agentLog().find("上报当前客户端信息成功!"), std::string::npos);

  // Both tools present: deb. Only "Frawork" changes; the unknown key stays as it was.
  Json expected = init_;
  expected["Frawork"] = "arm-deb";
  EXPECT_EQ(Json::parse(ReadFile(program_ / "conf/init.json")), expected);
  std::string log = agentLog();
  EXPECT_NE(log.find("OS can use rpm."), std::string::npos);
  EXPECT_NE(log.find("OS can use debian."), std::string::npos);

  EXPECT_EQ(ReadFile(dir() / "client-helper/jihuo.conf"),
            "fakebrowser \"" + server_->BaseUrl() +
                "/web/#/terminal/activate?hostname=PF-42&sn=PF-42&framework=arm-deb&clientype=desktop\"");
  EXPECT_EQ(ReadFile(dir() / "client-helper/helper.conf"), "fakebrowser \"http://127.0.0.1:18080/index\"");
  EXPECT_TRUE(sandbox_->systemctlCalls().empty());
}

TEST_F(Identity, NoIdentifierMeansARestartRequestAfterTenSeconds) {
  serial("Not Specified");
  auto agent = sandbox_->start();
  bool restarted = WaitUntil([&] { return !sandbox_->systemctlCalls().empty(); }, 60s);
  agent->stop();
  ASSERT_TRUE(restarted) << agentLog();
  EXPECT_EQ(sandbox_->systemctlCalls(), std::vector<std::string>{"restart morva"});
  std::string log = agentLog();
  auto restart = log.find("检查是否能获取到唯一id Restart.");
  ASSERT_NE(restart, std::string::npos) << log;
  EXPECT_LT(log.find("获取到SN: Not Specified"), restart);
  EXPECT_EQ(log.find("检查是否能获取到唯一id END."), std::string::npos);
}

// --- The hardware address choice on made-up cards of a network namespace -----------------------

class NamespaceCards : public Identity {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ip_ = "/usr/sbin/ip";
    if (!std::filesystem::exists(ip_)) ip_ = "/sbin/ip";
    if (!std::filesystem::exists(ip_)) GTEST_SKIP() << "no ip program";
    name_ = "morva-identity-" + std::to_string(::getpid());
    if (!ip({"netns", "add", name_}, false)) GTEST_SKIP() << "cannot make a network namespace here";
    made_ = true;
    Identity::SetUp();
    init_["UniqueCodeType"] = "";
    WriteFile(program_ / "conf/init.json", init_.dump(1, '\t'));
  }
  void TearDown() override {
    if (made_) ip({"netns", "del", name_});
  }

  bool ip(std::vector<std::string> args, bool mustWork = true) const {
    args.insert(args.begin(), ip_.string());
    auto run = RunProcess(args, "/", 20s);
    if (mustWork) {
      EXPECT_EQ(run.exitStatus, 0) << run.err;
    }
    return run.exitStatus == 0;
  }
  bool inside(const std::string& command) const {
    std::vector<std::string> args{"netns", "exec", name_};
    for (std::size_t start = 0; start < command.size();) {
      auto blank = command.find(' ', start);
      args.push_back(command.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
      start = blank == std::string::npos ? command.size() : blank + 1;
    }
    args.insert(args.begin() + 3, ip_.string());
    return ip(args);
  }

  std::filesystem::path ip_;
  std::string name_;
  bool made_ = false;
};

TEST_F(NamespaceCards, TheWiredCardWinsOverARunningDockerBridge) {
  // docker0 comes first by index and runs, as does enp2s0; the name rule picks enp2s0.
  ASSERT_TRUE(inside("link add docker0 type veth peer name enp2s0"));
  ASSERT_TRUE(inside("link set docker0 address 02:42:ac:11:00:01"));
  ASSERT_TRUE(inside("link set enp2s0 address 00:1b:21:0a:0b:0c"));
  ASSERT_TRUE(inside("addr add 192.0.2.10/24 dev enp2s0"));
  ASSERT_TRUE(inside("link set docker0 up"));
  ASSERT_TRUE(inside("link set enp2s0 up"));

  auto agent = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{ip_.string(), "netns", "exec", name_, MORVA_BINARY}, program_,
      sandbox_->environment());
  bool chose = WaitUntil([&] { return agentLog().find("returnMacAdd-") != std::string::npos; }, 30s);
  // The launcher files follow the choice; wait for them before stopping.
  WaitUntil([&] { return std::filesystem::exists(dir() / "client-helper/helper.conf"); }, 30s);
  agent->stop();
  ASSERT_TRUE(chose) << agentLog();

  std::string log = agentLog();
  EXPECT_NE(log.find("Name:enp2s0,address:00:1b:21:0a:0b:0c,Flags:up|broadcast|multicast|running"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Name:docker0,address:02:42:ac:11:00:01,Flags:up|broadcast|multicast|running"), std::string::npos);
  EXPECT_NE(log.find("Name:lo,address:,Flags:loopback"), std::string::npos) << "a new namespace's loopback is down";
  EXPECT_NE(log.find("returnMacAdd-runningMac:00:1b:21:0a:0b:0c"), std::string::npos);
  EXPECT_EQ(Json::parse(ReadFile(program_ / "conf/init.json"))["InterName"], "enp2s0");
  EXPECT_NE(ReadFile(dir() / "client-helper/jihuo.conf").find("?hostname=00:1b:21:0a:0b:0c&sn=PF-42&"),
            std::string::npos);
  EXPECT_TRUE(sandbox_->systemctlCalls().empty());
}

}  // namespace
}  // namespace morva::test
