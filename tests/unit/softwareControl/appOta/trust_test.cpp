// The keys file followed: read again whenever it is not the file read last time, unchanged, each
// new state of it logged, and taken only where no other user could have put keys of their own;
// and the record's signatures checked against it.
#include "softwareControl/appOta/trust.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "support/as_nobody.hpp"
#include "support/log_capture.hpp"
#include "support/openssl_keys.hpp"
#include "support/test_support.hpp"
#include "utils/clocks.hpp"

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
  static std::string privateKey(const std::string& name) { return keys_->privateKey(name); }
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
  EXPECT_EQ(writable.problem, file.string() + " may be written by group or others (mode 0646); chmod go-w it");

  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto unreadable = watcher.Current();
  EXPECT_EQ(unreadable.status, Status::Unusable);
  EXPECT_EQ(unreadable.keys, nullptr);

  std::filesystem::remove(file);
  EXPECT_EQ(watcher.Current().status, Status::NotInForce);
  EXPECT_EQ(lastEntry().level, "WARN");
}

// Where the keys file lies and who may change it decide whether it is taken: every directory from
// "/" and the file must be root's alone, a link counts only when root owns it, and whatever does not
// resolve or is not a regular file refuses every package rather than turn signatures off.
TEST_F(DistributionKeysWatcherTest, OnlyAFileThatNoOtherUserCanChangeIsTaken) {
  struct Case {
    std::string label;
    std::function<void(const std::filesystem::path& root, const std::filesystem::path& file)> make;
    Status status;
    std::string problem;  // what it holds, with ROOT for the case's directory
    bool required = false;
  };
  const std::string nobody = std::to_string(test::Nobody().uid);
  auto keysAt = [](const std::filesystem::path& file) { WriteFile(file, publicKey("ed")); };
  auto stickyShared = [](const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  };
  const std::vector<Case> cases = {
      {"root's file in root's directories", [&](auto&, auto& file) { keysAt(file); }, Status::InForce, ""},
      {"a file of another user's",
       [&](auto&, auto& file) {
         keysAt(file);
         test::GiveToNobody(file);
       },
       Status::Unusable, "/conf/distribution-keys.pem is owned by uid " + nobody + "; chown root and chmod go-w it"},
      {"a file that the group may write",
       [&](auto&, auto& file) {
         keysAt(file);
         ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
       },
       Status::Unusable, "may be written by group or others (mode 0664)"},
      {"in a directory of another user's",
       [&](auto& root, auto& file) {
         keysAt(file);
         test::GiveToNobody(root / "conf");
       },
       Status::Unusable, "ROOT/conf is owned by uid " + nobody},
      {"in a directory that every user may write",
       [&](auto& root, auto& file) {
         keysAt(file);
         ASSERT_EQ(::chmod((root / "conf").c_str(), 0777), 0);
       },
       Status::Unusable, "ROOT/conf may be written by group or others (mode 0777) and is not sticky"},
      {"root's file in a sticky shared directory",
       [&](auto& root, auto& file) {
         stickyShared(root / "conf");
         keysAt(file);
       },
       Status::InForce, ""},
      {"a link of root's to root's file elsewhere",
       [&](auto& root, auto& file) {
         keysAt(root / "keys/ed.pem");
         std::filesystem::create_symlink(root / "keys/ed.pem", file);
       },
       Status::InForce, ""},
      {"a link of another user's",
       [&](auto& root, auto& file) {
         keysAt(root / "keys/ed.pem");
         std::filesystem::create_symlink("../keys/ed.pem", file);
         test::GiveToNobody(file);
       },
       Status::Unusable, "ROOT/conf/distribution-keys.pem is a link owned by uid " + nobody},
      {"a link into a sticky shared directory, to a file that another user put there",
       [&](auto& root, auto& file) {
         ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
         stickyShared(root / "shared");
         const std::string planted = (root / "shared/keys.pem").string();
         const std::string key = publicKey("edNew");
         ASSERT_EQ(test::RunAsNobody([&] {
                     const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                     const bool written =
                         fd >= 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
                     return written && ::close(fd) == 0 ? 0 : 1;
                   }),
                   0);
         std::filesystem::create_symlink(planted, file);
       },
       Status::Unusable, "ROOT/shared/keys.pem is owned by uid " + nobody + "; chown root and chmod go-w it"},
      {"a link that leads nowhere",
       [&](auto& root, auto& file) {
         std::filesystem::create_directories(root / "keys");
         std::filesystem::create_symlink(root / "keys/gone.pem", file);
       },
       Status::Unusable, "ROOT/keys/gone.pem does not exist, where a link leads"},
      {"a FIFO, never waited for", [&](auto&, auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); },
       Status::Unusable, "/conf/distribution-keys.pem is not a regular file"},
      {"no file", [&](auto&, auto&) {}, Status::NotInForce, ""},
      {"no file where signatures are required", [&](auto&, auto&) {}, Status::Unusable,
       "/conf/distribution-keys.pem does not exist, and conf/app.conf says requireSignatures = true", true},
      {"more keys than a file may hold",
       [&](auto&, auto& file) {
         std::string text;
         for (int i = 0; i < 65; ++i) text += publicKey("ed");
         WriteFile(file, text);
       },
       Status::Unusable, "65 public keys, more than the 64 a keys file may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::filesystem::path root = dir.path();
    std::filesystem::create_directories(root / "conf");
    const auto file = root / "conf/distribution-keys.pem";
    c.make(root, file);
    LogCapture log;
    DistributionKeysWatcher watcher(file, c.required);
    const DistributionKeysState state = watcher.Current();
    EXPECT_EQ(state.status, c.status) << state.problem;
    std::string problem = c.problem;
    if (auto at = problem.find("ROOT"); at != std::string::npos) problem.replace(at, 4, root.string());
    EXPECT_NE(state.problem.find(problem), std::string::npos) << state.problem;
    EXPECT_EQ(log.at("ERROR").size(), c.status == Status::Unusable ? 1u : 0u);
  }
}

// A record and its signatures as a server makes them: the record statement for a platform and,
// where asked for, the older statements of each file.
class RecordSignatures : public DistributionKeysWatcherTest {
 protected:
  void SetUp() override {
    inForce_ = {Status::InForce,
                std::make_shared<const utils::DistributionKeys>(utils::DistributionKeys::FromPem(publicKey("ed"))),
                {}};
  }

  static utils::Json record(const std::string& name, const std::string& package, const std::string& script) {
    return {{"name", name},
            {"version", "1.0"},
            {"downloadPath", "/p/" + name + "_1.tar"},
            {"filehash", test::Md5Of(package)},
            {"filesha256", test::Sha256Of(package)},
            {"filesize", package.size()},
            {"installShellPath", "/s/install-" + name + ".sh"},
            {"scripthash", test::Md5Of(script)},
            {"scriptsha256", test::Sha256Of(script)},
            {"scriptsize", script.size()}};
  }

  static std::string text(const utils::Json& r, const char* member) { return r.at(member).get<std::string>(); }
  static std::optional<std::string> optional(const utils::Json& r, const char* member) {
    return r.contains(member) ? std::optional(text(r, member)) : std::nullopt;
  }

  // "recordsig" for the record as it stands, for `frawork`.
  static void signWhole(utils::Json& r, const std::string& frawork) {
    const auto postInstall = optional(r, "postInstall"), notAfter = optional(r, "notAfter");
    auto statement = utils::RecordStatement({.name = text(r, "name"),
                                             .version = text(r, "version"),
                                             .frawork = frawork,
                                             .downloadPath = text(r, "downloadPath"),
                                             .fileSha256 = text(r, "filesha256"),
                                             .fileSize = r["filesize"].get<std::uint64_t>(),
                                             .installShellPath = text(r, "installShellPath"),
                                             .scriptSha256 = text(r, "scriptsha256"),
                                             .scriptSize = r["scriptsize"].get<std::uint64_t>(),
                                             .postInstall = postInstall,
                                             .notAfter = notAfter});
    r["recordsig"] = utils::SignStatement(privateKey("ed"), statement.value()).value();
  }

  // "filesig", "scriptsig" and, with a "postInstall", "postsig".
  static void signEachFile(utils::Json& r) {
    auto signature = [](const std::string& statement) {
      return utils::SignStatement(privateKey("ed"), statement).value();
    };
    const std::string name = text(r, "name"), version = text(r, "version");
    r["filesig"] =
        signature(utils::PackageStatement(name, version, text(r, "downloadPath"), text(r, "filesha256")).value());
    r["scriptsig"] =
        signature(utils::PackageStatement(name, version, text(r, "installShellPath"), text(r, "scriptsha256")).value());
    if (r.contains("postInstall"))
      r["postsig"] = signature(utils::PostInstallStatement(name, version, text(r, "postInstall")).value());
  }

  std::expected<SignedFacts, std::string> check(const utils::Json& r, const std::string& frawork,
                                                const SignaturePolicy& policy) const {
    const std::string name = text(r, "name"), version = text(r, "version");
    return CheckSignatures(inForce_, {r, name, version, frawork}, policy);
  }

  DistributionKeysState inForce_;
};

TEST_F(RecordSignatures, OneSignatureBindsTheWholeRecordForOnePlatformAndUntilItsNotAfter) {
  const auto now = std::chrono::system_clock::now();
  const std::int64_t builtLater =
      std::chrono::duration_cast<std::chrono::seconds>((now + 24h).time_since_epoch()).count();
  const SignaturePolicy policy{.forms = file_do::SignatureForms::Either, .now = now, .builtAt = 0};
  SignaturePolicy clockBeforeBuild = policy;
  clockBeforeBuild.builtAt = builtLater;
  SignaturePolicy recordOnly = policy;
  recordOnly.forms = file_do::SignatureForms::RecordOnly;
  const utils::Json arm = record("pkg", "the arm package", "#!/bin/sh\necho arm\n");
  struct Case {
    std::string label;
    std::function<void(utils::Json&)> make;  // from the x86 record, unsigned
    SignaturePolicy policy;
    std::string refusal;  // empty: it passes
  };
  const std::vector<Case> cases = {
      {"signed whole", [](utils::Json& r) { signWhole(r, "x86-deb"); }, policy, ""},
      {"signed for another platform", [](utils::Json& r) { signWhole(r, "arm-deb"); }, policy,
       "\"recordsig\": no key verifies it"},
      {"the script of the same package for another platform",
       [&](utils::Json& r) {
         signWhole(r, "x86-deb");
         for (const char* member : {"installShellPath", "scripthash", "scriptsha256", "scriptsize"})
           r[member] = arm[member];
       },
       policy, "\"recordsig\": no key verifies it"},
      {"a size changed after signing",
       [](utils::Json& r) {
         signWhole(r, "x86-deb");
         r["filesize"] = 1;
       },
       policy, "\"recordsig\": no key verifies it"},
      {"a postInstall added after signing",
       [](utils::Json& r) {
         signWhole(r, "x86-deb");
         r["postInstall"] = "touch /tmp/owned";
       },
       policy, "\"recordsig\": no key verifies it"},
      {"a signed postInstall",
       [](utils::Json& r) {
         r["postInstall"] = "systemctl restart pkg";
         signWhole(r, "x86-deb");
       },
       policy, ""},
      {"no filesize",
       [](utils::Json& r) {
         signWhole(r, "x86-deb");
         r.erase("filesize");
       },
       policy, "\"filesize\" is missing or not a whole number of bytes"},
      {"a scriptsize that is no whole number",
       [](utils::Json& r) {
         signWhole(r, "x86-deb");
         r["scriptsize"] = 12.5;
       },
       policy, "\"scriptsize\" is missing or not a whole number of bytes"},
      {"no filesha256",
       [](utils::Json& r) {
         signWhole(r, "x86-deb");
         r.erase("filesha256");
       },
       policy, "\"filesha256\" is missing or not 64 lower-case hexadecimal characters"},
      {"a NUL in the version", [](utils::Json& r) { r["version"] = std::string("1.0\0x", 5); }, policy,
       "\"version\" holds a NUL byte"},
      {"a line end in a path", [](utils::Json& r) { r["installShellPath"] = "/s/a\n/s/b"; }, policy,
       "\"installShellPath\" holds a line end"},
      {"past its notAfter",
       [](utils::Json& r) {
         r["notAfter"] = "2001-02-03T04:05:06Z";
         signWhole(r, "x86-deb");
       },
       policy, "\"recordsig\": it expired at 2001-02-03T04:05:06Z (\"notAfter\")"},
      {"past its notAfter while the clock reads before the build",
       [](utils::Json& r) {
         r["notAfter"] = "2001-02-03T04:05:06Z";
         signWhole(r, "x86-deb");
       },
       clockBeforeBuild, ""},
      {"before its notAfter",
       [&](utils::Json& r) {
         r["notAfter"] = utils::UtcText(now + 1h);
         signWhole(r, "x86-deb");
       },
       policy, ""},
      {"a notAfter of another form",
       [](utils::Json& r) {
         r["notAfter"] = "2099-02-03 04:05:06";
         signWhole(r, "x86-deb");
       },
       policy, "\"notAfter\" is not a time of the form 2025-01-31T00:00:00Z (UTC)"},
      {"each file signed on its own", [](utils::Json& r) { signEachFile(r); }, policy, ""},
      {"each file signed on its own, where record signatures are asked for", [](utils::Json& r) { signEachFile(r); },
       recordOnly, "\"recordsig\": missing (conf/app.conf says signatureForm = v2)"},
      {"a record signature that fails beside files that pass",
       [](utils::Json& r) {
         signEachFile(r);
         signWhole(r, "arm-deb");
       },
       policy, "\"recordsig\": no key verifies it"},
      {"each file signed on its own, a postInstall without postsig",
       [](utils::Json& r) {
         signEachFile(r);
         r["postInstall"] = "touch /tmp/owned";
       },
       policy, "\"postsig\": missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    utils::Json r = record("pkg", "the x86 package", "#!/bin/sh\necho x86\n");
    c.make(r);
    auto checked = check(r, "x86-deb", c.policy);
    if (c.refusal.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error();
      if (r.contains("recordsig")) {
        EXPECT_EQ(checked->fileSize, r["filesize"].get<std::uint64_t>()) << "the signed sizes bound the downloads";
        EXPECT_EQ(checked->scriptSize, r["scriptsize"].get<std::uint64_t>());
      }
      EXPECT_EQ(checked->notAfterUnchecked.has_value(), c.policy.builtAt != 0);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
}

TEST_F(RecordSignatures, NothingIsAskedWithoutKeysAndEverythingRefusedWithUnusableOnes) {
  const utils::Json r = record("pkg", "bytes", "script");
  const std::string name = "pkg", version = "1.0", frawork = "x86-deb";
  EXPECT_TRUE(CheckSignatures({}, {r, name, version, frawork}, {}).has_value());
  auto refused = CheckSignatures({Status::Unusable, nullptr, "conf/distribution-keys.pem: no usable key"},
                                 {r, name, version, frawork}, {});
  EXPECT_EQ(
      refused,
      std::unexpected(std::string("the distribution keys cannot be used: conf/distribution-keys.pem: no usable key")));
}

}  // namespace
}  // namespace morva::softwareControl
