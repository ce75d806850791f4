// The terminal's identity at start-up, end to end: the agent binary with stub system programs first on
// PATH settles its identifier, rewrites its platform value, writes the launcher files and reports
// itself to the reference management server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "support/agent_world.hpp"

namespace morva::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const char* const kReportPath = "/api/patch/software/terminalInfo";
const char* const kListPath = "/api/patch/software/getSoftWareVersion";

// SetUp gives the test its own world, with settings and stub programs in place; the test then
// starts the agent, waits for a sign of progress, stops it and inspects what it left behind.
// Settings and stubs have to precede the start, because the identity is settled during start-up.
class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.emplace();
    program_ = world_->program();
    std::filesystem::create_directories(dir() / "client-helper");
    world_->setInit("Browser", "fakebrowser");
    // Both halves differ from the arm-deb that the stubs below lead to, so a value the agent
    // failed to rewrite would show.
    world_->setInit("Frawork", "x86-rpm");
    // 6e10 nanoseconds are 60 s, which comes back as the 60s in the remark of the start-up report.
    world_->setInit("SleepTime", 6e10);
    world_->setInit("UniqueCodeType", "SN");
    world_->setInit("ZZ-unknown", {{"kept", {1, "two", nullptr}}});
    // Taken after the last setInit above, so it holds the settings the agent starts with.
    // NamespaceCards changes UniqueCodeType later, so there init_ no longer matches the file.
    init_ = world_->init();
    world_->addStub("uname", "[ \"$1\" = -m ] && echo aarch64");
    world_->addStub("rpm", "exit 0");
    world_->addStub("dpkg", "exit 0");
    world_->addStub("fakebrowser", "exit 0");
    serial("PF-42");
  }

  // The value lands inside a single-quoted printf format of a shell script, so it must hold no
  // single quote, percent sign or backslash. A later call replaces the earlier answer, as the test
  // without an identifier needs.
  void serial(const std::string& value) const {
    world_->addStub("dmidecode", "printf '# dmidecode 3.4\\nSystem Information\\n\\tSerial Number: " + value + "\\n'");
  }

  const std::filesystem::path& dir() const { return world_->root(); }

  std::optional<AgentWorld> world_;
  std::filesystem::path program_;
  Json init_;
};

TEST_F(Identity, SerialNumberModeReportsWritesLaunchersAndPlatform) {
  world_->startAgent();
  // The poll loop begins only after every start-up step is done.
  bool started = world_->waitForRequest(kListPath);
  // Stopping comes before the assertion, so a failed wait also ends the agent, and the files read
  // below no longer change.
  world_->stopAgent();
  ASSERT_TRUE(started) << world_->log();

  auto reports = world_->requestsTo(kReportPath);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["method"], "PUT");
  EXPECT_EQ(reports[0]["headers"]["Content-Type"], "application/json;charset=utf-8");
  EXPECT_EQ(
      reports[0]["body"],
      R"({"clientType":"desktop","frawork":"arm-deb","remark":"启动上报.desktop.60s.PF-42","tVersion":"3.1.0","uniqueCode":"PF-42"})");
  EXPECT_NE(world_->log().find("上报当前客户端信息成功!"), std::string::npos);

  // Both tools present: deb. Only "Frawork" changes; the unknown key stays as it was.
  Json expected = init_;
  expected["Frawork"] = "arm-deb";
  EXPECT_EQ(Json::parse(ReadFile(program_ / "conf/init.json")), expected);
  std::string log = world_->log();
  EXPECT_NE(log.find("OS can use rpm."), std::string::npos);
  EXPECT_NE(log.find("OS can use debian."), std::string::npos);

  EXPECT_EQ(ReadFile(dir() / "client-helper/jihuo.conf"),
            "fakebrowser \"" + world_->serverAddress() +
                "/web/#/terminal/activate?hostname=PF-42&sn=PF-42&framework=arm-deb&clientype=desktop\"");
  EXPECT_EQ(ReadFile(dir() / "client-helper/helper.conf"),
            "fakebrowser \"http://127.0.0.1:" + std::to_string(world_->httpPort()) + "/index\"");
  EXPECT_TRUE(world_->systemctlCalls().empty());
}

TEST_F(Identity, NoIdentifierMeansARestartRequestAfterTenSeconds) {
  serial("Not Specified");
  world_->startAgent();
  bool restarted = world_->waitFor([&] { return !world_->systemctlCalls().empty(); });
  world_->stopAgent();
  ASSERT_TRUE(restarted) << world_->log();
  EXPECT_EQ(world_->systemctlCalls(), std::vector<std::string>{"restart morva"});
  std::string log = world_->log();
  auto restart = log.find("检查是否能获取到唯一id Restart.");
  ASSERT_NE(restart, std::string::npos) << log;
  // A missing SN entry fails here as well: find then gives npos, the largest value, which is not
  // below restart.
  EXPECT_LT(log.find("获取到SN: Not Specified"), restart);
  EXPECT_EQ(log.find("检查是否能获取到唯一id END."), std::string::npos);
}

// --- The hardware address choice on made-up cards of a network namespace -----------------------

class NamespaceCards : public Identity {
 protected:
  // The base SetUp follows the checks, so a skipped run builds no world. GTest still calls
  // TearDown after a skip, which is why made_ is set once the namespace exists and guards its
  // removal.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ip_ = "/usr/sbin/ip";
    if (!std::filesystem::exists(ip_)) ip_ = "/sbin/ip";
    if (!std::filesystem::exists(ip_)) GTEST_SKIP() << "no ip program";
    name_ = "morva-identity-" + std::to_string(::getpid());
    if (!ip({"netns", "add", name_}, false)) GTEST_SKIP() << "cannot make a network namespace here";
    made_ = true;
    Identity::SetUp();
    // Has to follow the base SetUp, which stores SN here.
    world_->setInit("UniqueCodeType", "");
  }
  void TearDown() override {
    if (made_) ip({"netns", "del", name_});
  }

  // Puts the path of the ip program before args and runs it with a limit of 20 s. With mustWork a
  // non-zero exit is recorded as a test failure with the program's error text; without it the
  // caller just gets false, which lets SetUp skip.
  bool ip(std::vector<std::string> args, bool mustWork = true) const {
    args.insert(args.begin(), ip_.string());
    auto run = RunProcess(args, "/", 20s);
    if (mustWork) {
      EXPECT_EQ(run.exitStatus, 0) << run.err;
    }
    return run.exitStatus == 0;
  }
  // Runs an ip command within the namespace: "link set docker0 up" becomes ip netns exec NAME ip
  // link set docker0 up. The text is cut at single blanks with no quoting, so two blanks in a row
  // would yield an empty argument.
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
  // A veth end counts as running only while its peer is up too, so both are raised before the
  // agent looks.
  ASSERT_TRUE(inside("link set docker0 up"));
  ASSERT_TRUE(inside("link set enp2s0 up"));

  // The agent then sees the cards of the namespace instead of the machine's own. Its network stack
  // is also apart from the management server's, so the test follows the log and the files rather
  // than requests.
  world_->startAgentUnder({ip_.string(), "netns", "exec", name_});
  bool chose = world_->waitForLog("returnMacAdd-");
  // The launcher files follow the choice; wait for them before stopping.
  world_->waitForFile(dir() / "client-helper/helper.conf");
  world_->stopAgent();
  ASSERT_TRUE(chose) << world_->log();

  std::string log = world_->log();
  EXPECT_NE(log.find("Name:enp2s0,address:00:1b:21:0a:0b:0c,Flags:up|broadcast|multicast|running"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Name:docker0,address:02:42:ac:11:00:01,Flags:up|broadcast|multicast|running"), std::string::npos);
  EXPECT_NE(log.find("Name:lo,address:,Flags:loopback"), std::string::npos) << "a new namespace's loopback is down";
  EXPECT_NE(log.find("returnMacAdd-runningMac:00:1b:21:0a:0b:0c"), std::string::npos);
  EXPECT_EQ(Json::parse(ReadFile(program_ / "conf/init.json"))["InterName"], "enp2s0");
  EXPECT_NE(ReadFile(dir() / "client-helper/jihuo.conf").find("?hostname=00:1b:21:0a:0b:0c&sn=PF-42&"),
            std::string::npos);
  EXPECT_TRUE(world_->systemctlCalls().empty());
}

}  // namespace
}  // namespace morva::test
