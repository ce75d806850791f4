// The keys file followed: read again whenever it is not the file read last time, unchanged, and
// each new state of it logged.
#include "softwareControl/appOta/trust.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "support/log_capture.hpp"
#include "support/openssl_keys.hpp"
#include "support/test_support.hpp"

namespace morva::softwareControl {
namespace {

using namespace std::chrono_literals;
using Status = DistributionKeysState::Status;
using test::LogCapture;
using test::TempDir;
using test::WriteFile;

// Keys made once for the suite: two Ed25519 keys of the same size, and one RSA key too short to take.
class DistributionKeysWatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<test::OpensslKeys>();
    keys_->make("ed", {"-algorithm", "ed25519"});
    keys_->make("edNew", {"-algorithm", "ed25519"});
    keys_->make("rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
  }
  static void TearDownTestSuite() { keys_.reset(); }

  static std::string publicKey(const std::string& name) { return keys_->publicKey(name); }
  static std::string sign(const std::string& name, const std::string& statement) {
    return keys_->sign(name, statement);
  }

  static std::unique_ptr<test::OpensslKeys> keys_;
};

std::unique_ptr<test::OpensslKeys> DistributionKeysWatcherTest::keys_;

// The file as the watcher sees it, step by step: each step changes it and says what Current() gives.
TEST_F(DistributionKeysWatcherTest, ReadsTheFileAgainWhenItChanges) {
  TempDir conf;
  const auto file = conf / "distribution-keys.pem";
  const std::string statement = "a statement\n";
  const std::string byOld = sign("ed", statement), byNew = sign("edNew", statement);
  ASSERT_EQ(publicKey("ed").size(), publicKey("edNew").size());
  LogCapture log;
  DistributionKeysWatcher watcher(file);
  auto verifies = [&](const DistributionKeysState& state, const std::string& signature) {
    return state.keys && utils::Verify(*state.keys, statement, signature).has_value();
  };
  auto lastEntry = [&]() {
    auto entries = log.entries();
    return entries.empty() ? test::LogEntry{} : entries.back();
  };

  EXPECT_EQ(watcher.Current().status, Status::NotInForce);
  EXPECT_TRUE(log.entries().empty()) << "a terminal without the file logs nothing of it";

  WriteFile(file, publicKey("ed"));
  auto first = watcher.Current();
  EXPECT_EQ(first.status, Status::InForce);
  EXPECT_TRUE(verifies(first, byOld));
  const std::size_t entriesSoFar = log.entries().size();
  EXPECT_EQ(watcher.Current().keys, first.keys) << "an unchanged file is not read again";
  EXPECT_EQ(log.entries().size(), entriesSoFar);

  // Rewritten in place with the same size: only the times tell. The modification time is set a
  // second on, as an editor's save a moment later would.
  const auto before = std::filesystem::last_write_time(file);
  WriteFile(file, publicKey("edNew"));
  std::filesystem::last_write_time(file, before + 1s);
  auto rewritten = watcher.Current();
  EXPECT_TRUE(verifies(rewritten, byNew));
  EXPECT_FALSE(verifies(rewritten, byOld));

  // Replaced by rename with a file of the same size and modification time: a new inode.
  WriteFile(conf / "next.pem", publicKey("ed"));
  std::filesystem::last_write_time(conf / "next.pem", std::filesystem::last_write_time(file));
  std::filesystem::rename(conf / "next.pem", file);
  auto renamed = watcher.Current();
  EXPECT_TRUE(verifies(renamed, byOld));
  EXPECT_FALSE(verifies(renamed, byNew));

  WriteFile(file, publicKey("rsa1024"));
  auto refused = watcher.Current();
  EXPECT_EQ(refused.status, Status::Unusable);
  EXPECT_NE(refused.problem.find("RSA key of 1024 bits"), std::string::npos) << refused.problem;
  EXPECT_EQ(lastEntry().level, "ERROR");
  EXPECT_TRUE(lastEntry().firstLine().starts_with("every package is refused: ")) << lastEntry().firstLine();

  // Only the mode changes (and with it the change time).
  WriteFile(file, publicKey("ed"));
  ASSERT_EQ(watcher.Current().status, Status::InForce);
  std::filesystem::permissions(file, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  auto writable = watcher.Current();
  EXPECT_EQ(writable.status, Status::Unusable);
  EXPECT_NE(writable.problem.find("every user may write it"), std::string::npos) << writable.problem;

  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto unreadable = watcher.Current();
  EXPECT_EQ(unreadable.status, Status::Unusable);
  EXPECT_EQ(unreadable.keys, nullptr);

  std::filesystem::remove(file);
  EXPECT_EQ(watcher.Current().status, Status::NotInForce);
  EXPECT_EQ(lastEntry().level, "WARN");
}

}  // namespace
}  // namespace morva::softwareControl
