#include "selfServiceManage/listenUDP.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "support/agent_state.hpp"
#include "support/local_server.hpp"
#include "support/log_capture.hpp"
#include "support/rsa_blocks.hpp"
#include "support/test_support.hpp"
#include "utils/stringUtil.hpp"

namespace morva::selfServiceManage {
namespace {

using namespace std::chrono_literals;

TEST(UdpListener, AStopRequestEndsTheReceiveAtOnce) {
  test::LogCapture log;
  const int port = test::DeadPort();
  // The thread is declared after the log, so if an ASSERT leaves the test early, its destructor
  // stops and joins the listener while the log still exists.
  std::jthread listener([port](std::stop_token stop) { ListenTOUdpForUpgrade(stop, port); });
  ASSERT_TRUE(test::WaitUntil([&] { return !log.at("INFO").empty(); }, 20s));
  listener.request_stop();
  listener.join();  // never returns while the listener still waits for a datagram
  EXPECT_TRUE(log.at("ERROR").empty());
}

void sendDatagram(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

TEST(UdpListener, OnlySendersInTheAllowListAreRead) {
  const std::pair<std::string, bool> cases[] = {{"192.0.2.0/24", false}, {"192.0.2.1, 127.0.0.0/8", true}};
  for (const auto& [list, read] : cases) {
    SCOPED_TRACE(list);
    test::LogCapture log;
    const int port = test::DeadPort();
    std::jthread listener(
        [&](std::stop_token stop) { ListenTOUdpForUpgrade(stop, port, AllowedSenders::Parse(list)); });
    ASSERT_TRUE(test::WaitUntil([&] { return !log.at("INFO").empty(); }, 20s));
    for (int i = 0; i < 10; ++i) sendDatagram(port, "x");
    auto seen = [&] { return read ? log.at("INFO").size() >= 4 : log.at("WARN").size() >= 3; };
    ASSERT_TRUE(test::WaitUntil(seen, 20s));
    listener.request_stop();
    // The join comes before the log is judged, so the listener can add no entry between the
    // checks.
    listener.join();
    EXPECT_EQ(!log.messages("INFO", "Read from udp server:127.0.0.1:").empty(), read);
    if (!read) {
      // Ten refusals at once: a few are written, the rest only counted.
      EXPECT_LT(log.at("WARN").size(), 10u);
      EXPECT_TRUE(log.at("WARN")[0].message.starts_with("UDP datagram of 127.0.0.1:")) << log.at("WARN")[0].message;
    }
  }
}

// One datagram at a time, as the listener hands them over, in a program directory of its own: the
// working directory holds conf/init.json, the key file and run/; "systemctl" is a stub that counts
// the restarts.
class JsonToMap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_.reset(EVP_RSA_gen(2048)); }
  static void TearDownTestSuite() { key_.reset(); }

  void SetUp() override {
    for (const char* sub : {"conf", "run", "bin"}) std::filesystem::create_directory(dir_ / sub);
    test::WriteFile(dir_ / "conf/init.json", R"({"APIContext": "/api", "SleepTime": 1, "UrlHelp": "/old"})");
    test::WriteFile(dir_ / kPrivateKeyFile, test::Pkcs1Pem(key_.get()));
    std::filesystem::permissions(dir_ / kPrivateKeyFile, std::filesystem::perms::owner_read);
    test::WriteFile(dir_ / "bin/systemctl", "#!/bin/sh\necho \"$@\" >>" + (dir_ / "restarts").string() + "\n");
    std::filesystem::permissions(dir_ / "bin/systemctl", std::filesystem::perms::owner_all);
  }

  // The listener's memory as a new start of it finds it.
  static DatagramMemory freshMemory() {
    return DatagramMemory{AppliedDatagrams::Load(std::string(kAppliedDatagramsFile))};
  }
  static std::string datagram(const std::string& plaintext) { return test::EncryptBlocks(key_.get(), {plaintext}); }
  std::string urlHelp() const {
    return utils::GetParams(test::ReadFile(dir_ / "conf/init.json"))["UrlHelp"].get<std::string>();
  }
  std::size_t restarts() const {
    return std::filesystem::exists(dir_ / "restarts") ? test::Lines(test::ReadFile(dir_ / "restarts")).size() : 0;
  }

  static test::RsaKey key_;
  test::TempDir dir_;
  test::ScopedWorkingDirectory cwd_{dir_.path()};
  test::ScopedEnvironmentVariable path_{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"};
  test::AgentState agent_;
  test::LogCapture log_;
};

test::RsaKey JsonToMap::key_;

TEST_F(JsonToMap, AnAppliedDatagramIsRefusedWhenHeardAgainAlsoAfterARestart) {
  const std::string update = R"({"UrlHelp":"/new"})";
  const std::string first = datagram(update);
  DatagramMemory memory = freshMemory();
  jsonToMap(first, memory);
  EXPECT_EQ(urlHelp(), "/new");
  EXPECT_EQ(restarts(), 1u);
  EXPECT_EQ(test::ReadFile(dir_.path() / kAppliedDatagramsFile), DatagramDigest(first) + "\n");

  const std::string edited = R"({"APIContext": "/api", "SleepTime": 1, "UrlHelp": "/edited"})";
  test::WriteFile(dir_ / "conf/init.json", edited);
  const std::size_t decryptions = log_.messages("INFO", "RSA解密开始").size();
  DatagramMemory restarted = freshMemory();
  for (DatagramMemory* listener : {&memory, &restarted}) jsonToMap(first, *listener);
  EXPECT_EQ(test::ReadFile(dir_ / "conf/init.json"), edited);
  EXPECT_EQ(restarts(), 1u);
  EXPECT_EQ(log_.messages("INFO", "RSA解密开始").size(), decryptions) << "refused before it is decrypted";
  EXPECT_EQ(log_.messages("WARN", "UDP datagram dropped: the same bytes were applied before").size(), 2u);

  // The same update encrypted anew is other bytes: a datagram of its own.
  jsonToMap(datagram(update), restarted);
  EXPECT_EQ(urlHelp(), "/new");
  EXPECT_EQ(restarts(), 2u);
}

TEST_F(JsonToMap, AnAppliedDatagramWithBytesOrBlocksAddedIsStillAReplay) {
  const std::string first = datagram(R"({"UrlHelp":"/new"})");
  DatagramMemory memory = freshMemory();
  jsonToMap(first, memory);
  ASSERT_EQ(restarts(), 1u);
  test::WriteFile(dir_ / "conf/init.json", R"({"APIContext": "/api", "SleepTime": 1, "UrlHelp": "/edited"})");
  for (const std::string& variant : {first + "x", first + std::string(256, '\0'), std::string(256, '\0') + first}) {
    DatagramMemory restarted = freshMemory();
    for (DatagramMemory* listener : {&memory, &restarted}) jsonToMap(variant, *listener);
  }
  EXPECT_EQ(urlHelp(), "/edited");
  EXPECT_EQ(restarts(), 1u);
  EXPECT_EQ(
      log_.messages("WARN", "UDP datagram dropped: the blocks that decrypt are those of a datagram applied").size(),
      6u);

  // A datagram applied with a cut block at its end is remembered by its whole blocks.
  const std::string cut = datagram(R"({"UrlHelp":"/cut"})") + "xyz";
  jsonToMap(cut, memory);
  EXPECT_EQ(urlHelp(), "/cut");
  jsonToMap(cut.substr(0, 256), memory);
  EXPECT_EQ(restarts(), 2u);
}

TEST_F(JsonToMap, ARefusedMemberOrAKeyFileOthersMayReadChangesNothing) {
  const std::string before = test::ReadFile(dir_ / "conf/init.json");
  DatagramMemory memory = freshMemory();
  jsonToMap(datagram(R"({"UrlHelp":"/new","APIContext":"@other.example:9/x"})"), memory);
  EXPECT_EQ(log_.messages("ERROR"),
            (std::vector<std::string>{"UDP update refused: \"APIContext\" must be empty or "
                                      "begin with \"/\": it is appended to the server's address"}));

  std::filesystem::permissions(dir_ / kPrivateKeyFile, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  const std::string onceFixed = datagram(R"({"UrlHelp":"/new"})");
  for (int i = 0; i < 3; ++i) jsonToMap(onceFixed, memory);
  EXPECT_EQ(log_.messages("ERROR", "UDP key file conf/private_pkcs1.pem refused").size(), 1u);
  EXPECT_EQ(test::ReadFile(dir_ / "conf/init.json"), before);
  EXPECT_EQ(restarts(), 0u);
  EXPECT_TRUE(memory.applied.Digests().empty());

  std::filesystem::permissions(dir_ / kPrivateKeyFile, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::remove);
  jsonToMap(onceFixed, memory);
  EXPECT_EQ(urlHelp(), "/new");
  EXPECT_EQ(restarts(), 1u);
}

// Without its record the datagram could be applied again after the restart; the agent runs on
// instead, and refuses it for as long as it runs.
TEST_F(JsonToMap, ADatagramThatCannotBeRecordedAsAppliedRestartsNothing) {
  std::filesystem::remove(dir_ / "run");
  test::WriteFile(dir_ / "run", "");  // no directory
  DatagramMemory memory = freshMemory();
  const std::string once = datagram(R"({"UrlHelp":"/new"})");
  jsonToMap(once, memory);
  EXPECT_EQ(urlHelp(), "/new");
  EXPECT_EQ(restarts(), 0u);
  auto errors = log_.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("UDP update written to conf/init.json but not restarted")) << errors[0];
  jsonToMap(once, memory);
  EXPECT_EQ(log_.messages("WARN", "UDP datagram dropped: the same bytes were applied before").size(), 1u);
}

}  // namespace
}  // namespace morva::selfServiceManage
