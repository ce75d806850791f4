// Signed packages: the statements, the keys file and its watcher, and signatures made
// by the openssl program and by scripts/sign checked against the keys.
#include "utils/signature.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "utils/base64.hpp"
#include "utils/cryptoUtil.hpp"
#include "utils/stringUtil.hpp"

namespace morva::utils {
namespace {

using namespace std::chrono_literals;
using Status = DistributionKeysState::Status;
using test::LogCapture;
using test::TempDir;
using test::WriteFile;

std::string sha256Of(std::string_view bytes) {
  Sha256 digest;
  digest.Update(bytes);
  return digest.Hex();
}

std::string statementOf(std::string_view name, std::string_view version, std::string_view path,
                        std::string_view bytes) {
  return PackageStatement(name, version, path, sha256Of(bytes)).value();
}

// Keys made once for the suite with the openssl program, the way an operator makes them, and
// signatures made by it from statements.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    makeKey("ed", {"-algorithm", "ed25519"});
    makeKey("edNew", {"-algorithm", "ed25519"});
    makeKey("ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    makeKey("ec384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
    makeKey("rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    makeKey("rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string openssl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/openssl");
    auto run = test::RunProcess(arguments, dir_->path(), 60s);
    if (run.exitStatus != 0) throw std::runtime_error("openssl " + arguments[1] + " failed: " + run.err);
    return run.out;
  }

  static void makeKey(const std::string& name, std::vector<std::string> options) {
    options.insert(options.begin(), "genpkey");
    options.insert(options.end(), {"-out", name + ".key"});
    openssl(options);
    openssl({"pkey", "-in", name + ".key", "-pubout", "-out", name + ".pub"});
  }

  static std::string privateKey(const std::string& name) { return test::ReadFile(*dir_ / (name + ".key")); }
  static std::string publicKey(const std::string& name) { return test::ReadFile(*dir_ / (name + ".pub")); }

  static DistributionKeys keysOf(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += publicKey(name);
    return DistributionKeys::FromPem(text);
  }

  // The base64 signature by the key `name`: Ed25519 over the statement itself (pkeyutl -rawin), the
  // others over its SHA-256 (dgst -sha256 -sign).
  static std::string sign(const std::string& name, const std::string& statement) {
    WriteFile(*dir_ / "statement", statement);
    if (name.starts_with("ed")) {
      openssl({"pkeyutl", "-sign", "-rawin", "-inkey", name + ".key", "-in", "statement", "-out", "signature"});
    } else {
      openssl({"dgst", "-sha256", "-sign", name + ".key", "-out", "signature", "statement"});
    }
    return TrimSpace(openssl({"base64", "-A", "-in", "signature"}));
  }

  static std::unique_ptr<TempDir> dir_;
};

std::unique_ptr<TempDir> Signatures::dir_;

TEST_F(Signatures, ASignaturePassesOnlyOverItsOwnStatementAndByAKeyOfTheFile) {
  const std::string signedStatement = statementOf("demo", "1.2.3", "/files/demo_1.tar.gz", "package bytes");
  const std::string edSignature = sign("ed", signedStatement);
  std::string flipped = DecodeBase64(edSignature).value();
  flipped[10] ^= 0x01;
  struct Case {
    std::string label;
    std::vector<std::string> keysFile;
    std::optional<std::string> signature;
    std::string checked;
    std::optional<SignatureFault> fault;
  };
  const std::vector<std::string> all = {"ed", "ec", "rsa"};
  const std::vector<Case> cases = {
      {"Ed25519", all, edSignature, signedStatement, {}},
      {"ECDSA P-256", all, sign("ec", signedStatement), signedStatement, {}},
      {"RSA 2048", all, sign("rsa", signedStatement), signedStatement, {}},
      {"another name", all, edSignature, statementOf("demo2", "1.2.3", "/files/demo_1.tar.gz", "package bytes"),
       SignatureFault::NoKeyVerifies},
      {"an older version", all, sign("ec", signedStatement),
       statementOf("demo", "1.2.2", "/files/demo_1.tar.gz", "package bytes"), SignatureFault::NoKeyVerifies},
      {"another path", all, sign("rsa", signedStatement),
       statementOf("demo", "1.2.3", "/files/demo_2.tar.gz", "package bytes"), SignatureFault::NoKeyVerifies},
      {"other bytes", all, edSignature, statementOf("demo", "1.2.3", "/files/demo_1.tar.gz", "package byteS"),
       SignatureFault::NoKeyVerifies},
      {"the install command's statement", all, edSignature,
       PostInstallStatement("demo", "1.2.3", "/files/demo_1.tar.gz").value(), SignatureFault::NoKeyVerifies},
      {"one bit of the signature", all, EncodeBase64(flipped), signedStatement, SignatureFault::NoKeyVerifies},
      {"a key that is not in the file", all, sign("edNew", signedStatement), signedStatement,
       SignatureFault::NoKeyVerifies},
      {"rotation: the old key", {"ed", "edNew"}, edSignature, signedStatement, {}},
      {"rotation: the new key", {"ed", "edNew"}, sign("edNew", signedStatement), signedStatement, {}},
      {"rotation done: the old key", {"edNew"}, edSignature, signedStatement, SignatureFault::NoKeyVerifies},
      {"no signature", all, std::nullopt, signedStatement, SignatureFault::Missing},
      {"an empty signature", all, "", signedStatement, SignatureFault::BadBase64},
      {"a line end after it", all, edSignature + "\n", signedStatement, SignatureFault::BadBase64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const DistributionKeys keys = keysOf(c.keysFile);
    ASSERT_EQ(keys.Count(), c.keysFile.size());
    auto verified = Verify(keys, c.checked, c.signature);
    if (c.fault) {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), *c.fault);
    } else {
      EXPECT_TRUE(verified.has_value()) << (verified ? "" : Describe(verified.error()));
    }
  }
}

TEST_F(Signatures, SignStatementSignsAsOpensslDoes) {
  const std::string statement = statementOf("demo", "2.0", "/files/install.sh", "script bytes");
  const DistributionKeys keys = keysOf({"ed", "ec", "rsa"});
  for (const std::string name : {"ed", "ec", "rsa"}) {
    SCOPED_TRACE(name);
    auto signature = SignStatement(privateKey(name), statement);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_TRUE(Verify(keys, statement, *signature).has_value());
  }
  // Ed25519 signatures are deterministic: the same bytes as the openssl program's.
  EXPECT_EQ(SignStatement(privateKey("ed"), statement).value(), sign("ed", statement));
  EXPECT_FALSE(SignStatement(publicKey("ed"), statement).has_value());
}

TEST_F(Signatures, KeysFilesWithoutAUsableKey) {
  const std::string notDer = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  const std::string badBase64 = "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n";
  struct Case {
    std::string label, text;
    std::vector<std::string> skipped;  // the start of each line, in order
  };
  const std::vector<Case> cases = {
      {"empty", "", {"no PEM block in the file"}},
      {"garbage", "not a key at all\n\x01\x02\n", {"no PEM block in the file"}},
      {"a private key", privateKey("ed"), {"block 1 (PRIVATE KEY): not a public key"}},
      {"RSA of 1024 bits", publicKey("rsa1024"), {"block 1 (PUBLIC KEY): RSA key of 1024 bits"}},
      {"EC on P-384", publicKey("ec384"), {"block 1 (PUBLIC KEY): EC key on secp384r1"}},
      {"no key inside", notDer, {"block 1 (PUBLIC KEY): not a public key that OpenSSL can decode"}},
      {"a damaged block, then a refused one",
       badBase64 + publicKey("rsa1024"),
       {"block 1: a damaged PEM block", "block 2 (PUBLIC KEY): RSA key of 1024"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const DistributionKeys keys = DistributionKeys::FromPem(c.text);
    EXPECT_FALSE(keys.Usable());
    ASSERT_EQ(keys.Skipped().size(), c.skipped.size());
    for (std::size_t i = 0; i < c.skipped.size(); ++i)
      EXPECT_TRUE(keys.Skipped()[i].starts_with(c.skipped[i])) << keys.Skipped()[i];
  }

  const DistributionKeys mixed = DistributionKeys::FromPem("comment\n" + privateKey("ec") + publicKey("rsa1024") +
                                                           publicKey("ec") + publicKey("rsa"));
  EXPECT_EQ(mixed.Kinds(), (std::vector<std::string>{"ECDSA P-256", "RSA 2048"}));
  ASSERT_EQ(mixed.Skipped().size(), 2u);
  EXPECT_TRUE(mixed.Skipped()[0].starts_with("block 1 (PRIVATE KEY)")) << mixed.Skipped()[0];
  EXPECT_TRUE(mixed.Skipped()[1].starts_with("block 2 (PUBLIC KEY)")) << mixed.Skipped()[1];
}

// The file as the watcher sees it, step by step: each step changes it and says what Current() gives.
TEST_F(Signatures, TheWatcherReadsTheFileAgainWhenItChanges) {
  TempDir conf;
  const auto file = conf / "distribution-keys.pem";
  const std::string statement = statementOf("demo", "1", "/files/demo.tar.gz", "bytes");
  const std::string byOld = sign("ed", statement), byNew = sign("edNew", statement);
  ASSERT_EQ(publicKey("ed").size(), publicKey("edNew").size());
  LogCapture log;
  DistributionKeysWatcher watcher(file);
  auto verifies = [&](const DistributionKeysState& state, const std::string& signature) {
    return state.keys && Verify(*state.keys, statement, signature).has_value();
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

TEST_F(Signatures, TheSignScriptMakesMembersThatVerify) {
  const std::string package = "the package's bytes\n", script = "#!/bin/sh\necho installed\n";
  WriteFile(*dir_ / "demo.tar.gz", package);
  WriteFile(*dir_ / "install.sh", script);
  const std::string postInstall = "systemctl restart demo && echo \"done\"";
  const DistributionKeys keys = keysOf({"ed", "ec", "rsa"});
  for (const std::string name : {"ed", "ec", "rsa"}) {
    SCOPED_TRACE(name);
    auto run = test::RunProcess(
        {std::string(MORVA_SOURCE_DIR) + "/scripts/sign", "--key", name + ".key", "--name", "demo", "--version",
         "1.0.7", "--download-path", "/files/demo_1.0.7.tar.gz", "--package", "demo.tar.gz", "--install-shell-path",
         "/files/install.sh", "--script", "install.sh", "--post-install", postInstall},
        dir_->path(), 60s);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto members = nlohmann::json::parse(run.out);
    EXPECT_EQ(members.size(), 7u);
    EXPECT_EQ(members.at("filehash"), GetFileMd5((*dir_ / "demo.tar.gz").string()).value());
    EXPECT_EQ(members.at("scripthash"), GetFileMd5((*dir_ / "install.sh").string()).value());
    EXPECT_EQ(members.at("filesha256"), sha256Of(package));
    EXPECT_EQ(members.at("scriptsha256"), sha256Of(script));
    auto check = [&](const std::string& statement, const char* member) {
      EXPECT_TRUE(Verify(keys, statement, members.at(member).get<std::string>()).has_value()) << member;
    };
    check(statementOf("demo", "1.0.7", "/files/demo_1.0.7.tar.gz", package), "filesig");
    check(statementOf("demo", "1.0.7", "/files/install.sh", script), "scriptsig");
    check(PostInstallStatement("demo", "1.0.7", postInstall).value(), "postsig");
  }
}

TEST(SignatureStatements, LinesAsSignedAndNoLineEndInAPart) {
  const std::string digest(64, 'a');
  EXPECT_EQ(PackageStatement("demo", "1.2.3", "/files/demo_1.tar.gz", digest).value(),
            "morva-package-v1\ndemo\n1.2.3\n/files/demo_1.tar.gz\n" + digest + "\n");
  EXPECT_EQ(PostInstallStatement("demo", "1.2.3", "touch /tmp/done").value(),
            "morva-package-v1-post\ndemo\n1.2.3\ntouch /tmp/done\n");
  struct Case {
    std::string label, name, version, path, digest, failure;
  };
  const std::vector<Case> cases = {
      {"name", "de\nmo", "1", "/a", digest, "the name holds a line end"},
      {"version", "demo", "1\r", "/a", digest, "the version holds a line end"},
      {"path", "demo", "1", "/a\n/b", digest, "the path holds a line end"},
      {"upper-case digest", "demo", "1", "/a", std::string(64, 'A'), "the digest is not 64"},
      {"short digest", "demo", "1", "/a", std::string(63, 'a'), "the digest is not 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto statement = PackageStatement(c.name, c.version, c.path, c.digest);
    ASSERT_FALSE(statement.has_value());
    EXPECT_TRUE(statement.error().starts_with(c.failure)) << statement.error();
  }
  EXPECT_EQ(PostInstallStatement("demo", "1", "a\nb").error(), "the postInstall holds a line end");
}

}  // namespace
}  // namespace morva::utils
