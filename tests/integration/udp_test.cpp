// The UDP reconfiguration listener of the agent binary: RSA-encrypted datagrams that update
// conf/init.json and ask for the agent's restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/cHandle.hpp"
#include "base/uniqueFd.hpp"
#include "support/agent_world.hpp"
#include "support/local_server.hpp"
#include "support/rsa_blocks.hpp"

namespace morva::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A fresh 2048-bit RSA key in PKCS #1 PEM form, made by the openssl program.
std::string newKeyPem(const std::filesystem::path& dir) {
  auto file = dir / "key.pem";
  auto made = RunProcess({"/usr/bin/openssl", "genrsa", "-traditional", "-out", file.string(), "2048"}, dir, 60s);
  if (made.exitStatus != 0) throw std::runtime_error("openssl genrsa failed: " + made.err);
  return ReadFile(file);
}

// Encrypts each piece as one RSAES-PKCS1-v1_5 block with the public half of the key.
std::string encrypt(const std::string& pem, const std::vector<std::string>& pieces) {
  return EncryptBlocks(KeyFromPem(pem).get(), pieces);
}

class UdpListener : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = world_.program();
    port_ = world_.udpPort();
    world_.writeAppConf("log_console = false\nlog_file = agent\n");
    // No management server: the loops find nothing and sleep long.
    world_.setInit("ServerAddress", DeadAddress());
    world_.setInit("SleepTime", 3.6e12);
    key_ = newKeyPem(world_.root());
    WriteFile(program_ / "conf/private_pkcs1.pem", key_);
  }

  void startAgent() {
    world_.startAgent();
    ASSERT_TRUE(world_.waitForLog("Start Listen UDP on port : " + std::to_string(port_))) << world_.log();
    restartsBefore_ = restartsSeen_ = restarts();
  }

  // Sends one datagram from a socket of its own and waits until the agent has handled it: until
  // its restart request when it is to be applied, else until its plaintext is logged. Datagrams are
  // handled one at a time, so a wrong restart shows in the count after the next applied one.
  void send(const std::string& datagram, bool applied) {
    // The listener writes a few entries a second from each place at most: one datagram a second
    // keeps every one of them in the log.
    std::this_thread::sleep_until(lastSent_ + 1100ms);
    lastSent_ = std::chrono::steady_clock::now();
    const auto handled = Occurrences(world_.log(), kHandled);
    base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    ASSERT_EQ(::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
    ASSERT_TRUE(world_.waitForLog(kHandled, handled + 1)) << world_.log();
    if (applied) {
      ASSERT_TRUE(world_.waitFor([&] { return restarts() > restartsSeen_; })) << world_.log();
    }
    restartsSeen_ = restarts();
  }

  std::string log() const { return world_.log(); }

  std::size_t restarts() const {
    std::size_t n = 0;
    for (const auto& call : world_.systemctlCalls()) n += call == "restart morva";
    return n;
  }

  Json init() const { return world_.init(); }

  static constexpr const char* kHandled = "反序列化完成，数据: ";

  AgentWorld world_;
  std::filesystem::path program_;
  std::string key_;
  int port_ = 0;
  std::size_t restartsBefore_ = 0, restartsSeen_ = 0;
  std::chrono::steady_clock::time_point lastSent_{};
};

TEST_F(UdpListener, DatagramsUpdateInitJsonAndRestartTheAgent) {
  startAgent();

  // One block: applied, and one restart request.
  send(encrypt(key_, {R"({"ServerAddress":"http://127.0.0.1:2"})"}), true);
  EXPECT_EQ(init()["ServerAddress"], "http://127.0.0.1:2");
  EXPECT_EQ(restarts(), restartsBefore_ + 1);
  std::string line = "Read from udp server:127.0.0.1:";
  EXPECT_NE(log().find(line), std::string::npos);

  // Nothing to apply, a value the next start would refuse, or a pause below 0 (the loops would ask
  // the server without pause): no write, no restart.
  const std::string before = ReadFile(program_ / "conf/init.json");
  for (const std::string plaintext : {"{}", "[\"ServerAddress\",\"x\"]", "not json", "{\"SleepTime\":\"soon\"}",
                                      "{\"SleepTime\":-1,\"UrlHelp\":\"/x\"}"}) {
    SCOPED_TRACE(plaintext);
    send(encrypt(key_, {plaintext}), false);
    EXPECT_EQ(ReadFile(program_ / "conf/init.json"), before);
    EXPECT_EQ(restarts(), restartsBefore_ + 1);
  }
  EXPECT_NE(log().find("init.json update refused: the key \"SleepTime\" must hold a number of 0 or more"),
            std::string::npos);

  // No bytes at all: the decryption starts and ends with no block in between.
  send("", false);
  std::string text = log();
  auto lastStart = text.rfind("RSA解密开始……");
  ASSERT_NE(lastStart, std::string::npos);
  std::string tail = text.substr(lastStart);
  EXPECT_NE(tail.find("RSA解密结束!"), std::string::npos);
  EXPECT_EQ(tail.find("RSA解密失败"), std::string::npos) << tail;
  EXPECT_EQ(ReadFile(program_ / "conf/init.json"), before);
  EXPECT_EQ(restarts(), restartsBefore_ + 1);

  // 300 bytes: the first block decrypts; the last 44 bytes fail as a block of their own.
  send(encrypt(key_, {R"({"UrlHelp":"/first-block"})"}) + std::string(44, 'x'), true);
  EXPECT_EQ(init()["UrlHelp"], "/first-block");
  EXPECT_NE(log().find("第2块RSA解密失败, err:"), std::string::npos);
  EXPECT_EQ(restarts(), restartsBefore_ + 2);

  // A JSON text of 400 bytes in two blocks of 245 and 155 bytes, joined in order.
  std::string padding(400 - std::string(R"({"WebContext":"","UrlHelp":"/two"})").size(), 'w');
  std::string json = R"({"WebContext":")" + padding + R"(","UrlHelp":"/two"})";
  ASSERT_EQ(json.size(), 400u);
  send(encrypt(key_, {json.substr(0, 245), json.substr(245)}), true);
  EXPECT_EQ(init()["WebContext"], padding);
  EXPECT_EQ(init()["UrlHelp"], "/two");
  EXPECT_EQ(restarts(), restartsBefore_ + 3);

  // A key that the file lacks: rewritten with the same values, and the agent restarted.
  const std::string same = ReadFile(program_ / "conf/init.json");
  send(encrypt(key_, {R"({"NoSuchKey":1})"}), true);
  EXPECT_EQ(ReadFile(program_ / "conf/init.json"), same);
  EXPECT_EQ(restarts(), restartsBefore_ + 4);
}

TEST_F(UdpListener, TheKeyFileIsReadForEveryDatagram) {
  startAgent();
  send(encrypt(key_, {R"({"UrlHelp":"/old-key"})"}), true);
  EXPECT_EQ(init()["UrlHelp"], "/old-key");

  std::string newKey = newKeyPem(world_.root());
  WriteFile(program_ / "conf/private_pkcs1.pem", newKey);
  // The old key's datagram no longer decrypts; the new key's does.
  send(encrypt(key_, {R"({"UrlHelp":"/old-key-again"})"}), false);
  EXPECT_EQ(init()["UrlHelp"], "/old-key");
  send(encrypt(newKey, {R"({"UrlHelp":"/new-key"})"}), true);
  EXPECT_EQ(init()["UrlHelp"], "/new-key");
  EXPECT_EQ(restarts(), restartsBefore_ + 2);

  // Without a key file nothing changes, and the listener serves on.
  std::filesystem::remove(program_ / "conf/private_pkcs1.pem");
  send(encrypt(newKey, {R"({"UrlHelp":"/no-key"})"}), false);
  EXPECT_EQ(init()["UrlHelp"], "/new-key");
  EXPECT_NE(log().find("获取私钥失败，err：open conf/private_pkcs1.pem: no such file or directory"), std::string::npos);
  WriteFile(program_ / "conf/private_pkcs1.pem", newKey);
  send(encrypt(newKey, {R"({"UrlHelp":"/key-back"})"}), true);
  EXPECT_EQ(init()["UrlHelp"], "/key-back");
  EXPECT_EQ(restarts(), restartsBefore_ + 3);
}

TEST_F(UdpListener, APortInUseIsReported) {
  base::UniqueFd taken(::socket(AF_INET6, SOCK_DGRAM, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  world_.startAgent();
  const std::string p = std::to_string(port_);
  const std::string expected =
      "Listen UDP on port :" + p + " failed,err:listen udp :" + p + ": bind: address already in use";
  EXPECT_TRUE(world_.waitForLog(expected)) << log();
  EXPECT_TRUE(world_.agent().running());
}

}  // namespace
}  // namespace morva::test
