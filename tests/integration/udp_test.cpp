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
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/cHandle.hpp"
#include "base/uniqueFd.hpp"
#include "selfServiceManage/origins.hpp"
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

// Sends the datagram to `port` on `to`, from a socket bound to `to` as well: a local process
// sending to the terminal from one of its own addresses. Whether it was sent.
bool sendFromItself(const std::string& datagram, const std::string& to, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, to.c_str(), &address.sin_addr) != 1) return false;
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                  sizeof address) == static_cast<ssize_t>(datagram.size());
}

// An IPv4 address of one of the machine's cards other than loopback; none on a machine without.
std::optional<std::string> cardAddress() {
  for (const auto& card : selfServiceManage::CardAddresses()) {
    in_addr v4{};
    if (::inet_pton(AF_INET, card.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) != 127) return card;
  }
  return std::nullopt;
}

class UdpListener : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = world_.program();
    port_ = world_.udpPort();
    // The datagrams come from 127.0.0.1, which only a named entry lets in.
    writeAppConf("127.0.0.1");
    // No management server: the loops find nothing and sleep long.
    world_.setInit("ServerAddress", DeadAddress());
    world_.setInit("SleepTime", 3.6e12);
    key_ = newKeyPem(world_.root());
    writeKey(key_);
  }

  void writeAppConf(const std::string& udpAllow) const {
    // serverAllow lets a datagram move the agent between loopback ports; elsewhere it may not.
    world_.writeAppConf("log_console = false\nlog_file = agent\nserverAllow = 127.0.0.1\nudpAllow = " + udpAllow +
                        "\n");
  }

  // The key file as the package leaves it: root's alone.
  void writeKey(const std::string& pem) const {
    WriteFile(program_ / "conf/private_pkcs1.pem", pem);
    std::filesystem::permissions(program_ / "conf/private_pkcs1.pem", std::filesystem::perms::owner_read);
  }

  // Starts the agent (again) and waits until its listener is there.
  void startAgent() {
    const std::string listening = "Start Listen UDP on port : " + std::to_string(port_);
    const std::size_t before = Occurrences(world_.log(), listening);
    world_.startAgent();
    ASSERT_TRUE(world_.waitForLog(listening, before + 1)) << world_.log();
    restartsBefore_ = restartsSeen_ = restarts();
  }

  // Sends one datagram from a socket of its own and waits until the agent has handled it: until
  // its restart request when it is to be applied, else until its plaintext is logged. Datagrams are
  // handled one at a time, so a wrong restart shows in the count after the next applied one.
  void send(const std::string& datagram, bool applied) { sendAwaiting(datagram, kHandled, applied); }

  // Sends the datagram from 127.0.0.1 (as the user nobody when `asNobody`) and waits until the
  // agent's log holds `awaited` once more, and for its restart request when it is to be applied.
  void sendAwaiting(const std::string& datagram, const std::string& awaited, bool applied, bool asNobody = false) {
    sendAwaiting(
        awaited, applied, [&] { return sendFromItself(datagram, "127.0.0.1", port_); }, asNobody);
  }

  void sendAwaiting(const std::string& awaited, bool applied, const std::function<bool()>& sendIt,
                    bool asNobody = false) {
    // The listener writes a few entries a second from each place at most: one datagram a second
    // keeps every one of them in the log.
    std::this_thread::sleep_until(lastSent_ + 1100ms);
    lastSent_ = std::chrono::steady_clock::now();
    const auto seen = Occurrences(world_.log(), awaited);
    if (asNobody) {
      ASSERT_EQ(RunAsNobody([&] { return sendIt() ? 0 : 1; }), 0);
    } else {
      ASSERT_TRUE(sendIt());
    }
    ASSERT_TRUE(world_.waitForLog(awaited, seen + 1)) << world_.log();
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

  // Nothing to apply, a value the next start would refuse, a pause below 0 (the loops would ask
  // the server without pause), or a member that no datagram may set (below): no write, no restart.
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
  sendAwaiting(encrypt(key_, {R"({"Browser":"/tmp/x","UrlHelp":"/x"})"}),
               "UDP update refused: \"Browser\" may name only the browsers the launchers know", false);
  sendAwaiting(encrypt(key_, {R"({"ServerAddress":"http://192.0.2.9:8000"})"}),
               "UDP update refused: \"ServerAddress\" refused: http://192.0.2.9:8000 is not an address that the "
               "platform offers; an administrator admits it with serverAllow in conf/app.conf",
               false);
  sendAwaiting(encrypt(key_, {R"({"DownloadPath":"/etc"})"}),
               "UDP update refused: \"DownloadPath\" names /etc, which holds files already", false);
  EXPECT_EQ(ReadFile(program_ / "conf/init.json"), before);
  EXPECT_EQ(restarts(), restartsBefore_ + 1);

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
  std::string padding = "/" + std::string(400 - std::string(R"({"WebContext":"/","UrlHelp":"/two"})").size(), 'w');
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
  writeKey(newKey);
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
  writeKey(newKey);
  send(encrypt(newKey, {R"({"UrlHelp":"/key-back"})"}), true);
  EXPECT_EQ(init()["UrlHelp"], "/key-back");
  EXPECT_EQ(restarts(), restartsBefore_ + 3);
}

// Every local user can send from the terminal's own addresses: with udpAllow empty (the default)
// such datagrams are dropped unread, and the terminal's network addresses also when a range of
// udpAllow holds them.
TEST_F(UdpListener, DatagramsFromTheTerminalItselfAreDroppedUnlessUdpAllowNamesTheSender) {
  writeAppConf("");
  startAgent();
  const std::string before = ReadFile(program_ / "conf/init.json");
  const std::string datagram = encrypt(key_, {R"({"UrlHelp":"/local"})"});
  const std::string loopback =
      "dropped: the sender is a loopback address, from which every local user can send; "
      "to let it in, name it in udpAllow (udpAllow = 127.0.0.1)";
  sendAwaiting(datagram, loopback, false);
  sendAwaiting(datagram, loopback, false, /*asNobody=*/true);
  if (auto card = cardAddress()) {
    world_.stopAgent();
    writeAppConf(*card + "/16");
    startAgent();
    sendAwaiting(
        "dropped: the sender is an address of this terminal", false,
        [&] { return sendFromItself(datagram, *card, port_); }, /*asNobody=*/true);
  }
  EXPECT_EQ(ReadFile(program_ / "conf/init.json"), before);
  EXPECT_EQ(Occurrences(log(), kHandled), 0u) << "dropped unread";
  EXPECT_EQ(restarts(), restartsBefore_);
}

// A datagram that was applied is refused when it comes again, also after the restart it asked
// for: the bytes are known by their SHA-256 in run/udp-applied. The same values encrypted anew
// are a new datagram.
TEST_F(UdpListener, AnAppliedDatagramIsRefusedWhenReplayed) {
  startAgent();
  const std::string update = R"({"UrlHelp":"/once"})";
  const std::string datagram = encrypt(key_, {update});
  sendAwaiting(datagram, kHandled, true, /*asNobody=*/true);  // udpAllow names 127.0.0.1: anyone there
  EXPECT_EQ(init()["UrlHelp"], "/once");
  EXPECT_EQ(std::filesystem::status(program_ / "run/udp-applied").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  world_.setInit("UrlHelp", "/edited");
  const std::string replay = "UDP datagram dropped: the same bytes were applied before";
  sendAwaiting(datagram, replay, false);
  world_.stopAgent();  // as the restart would
  startAgent();
  sendAwaiting(datagram, replay, false);
  EXPECT_EQ(init()["UrlHelp"], "/edited");
  EXPECT_EQ(restarts(), restartsBefore_);

  send(encrypt(key_, {update}), true);
  EXPECT_EQ(init()["UrlHelp"], "/once");
}

TEST_F(UdpListener, AKeyFileThatOthersMayReadIsNotUsed) {
  std::filesystem::permissions(program_ / "conf/private_pkcs1.pem", std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  startAgent();
  const std::string before = ReadFile(program_ / "conf/init.json");
  send(encrypt(key_, {R"({"UrlHelp":"/readable-key"})"}), false);
  send(encrypt(key_, {R"({"UrlHelp":"/readable-key"})"}), false);
  EXPECT_EQ(Occurrences(log(), "UDP key file conf/private_pkcs1.pem refused: group or others may access it"), 1u);
  EXPECT_EQ(ReadFile(program_ / "conf/init.json"), before);
  writeKey(key_);
  send(encrypt(key_, {R"({"UrlHelp":"/own-key"})"}), true);
  EXPECT_EQ(init()["UrlHelp"], "/own-key");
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
