// Signed packages: the statements, the keys file, and signatures made by the openssl program and by
// scripts/sign checked against the keys.
#include "utils/signature.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/openssl_keys.hpp"
#include "support/test_support.hpp"
#include "utils/base64.hpp"
#include "utils/cryptoUtil.hpp"

namespace morva::utils {
namespace {

using namespace std::chrono_literals;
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

// Keys made once for the suite with the openssl program, and signatures made by it from statements.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<test::OpensslKeys>();
    keys_->make("ed", {"-algorithm", "ed25519"});
    keys_->make("edNew", {"-algorithm", "ed25519"});
    keys_->make("ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    keys_->make("ec384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
    keys_->make("rsa", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    keys_->make("rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
  }
  static void TearDownTestSuite() { keys_.reset(); }

  static std::string privateKey(const std::string& name) { return keys_->privateKey(name); }
  static std::string publicKey(const std::string& name) { return keys_->publicKey(name); }
  static std::string sign(const std::string& name, const std::string& statement) {
    return keys_->sign(name, statement);
  }

  static DistributionKeys keysOf(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += publicKey(name);
    return DistributionKeys::FromPem(text);
  }

  static std::unique_ptr<test::OpensslKeys> keys_;
};

std::unique_ptr<test::OpensslKeys> Signatures::keys_;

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

TEST_F(Signatures, TheSignScriptMakesMembersThatVerify) {
  const std::string package = "the package's bytes\n", script = "#!/bin/sh\necho installed\n";
  WriteFile(keys_->dir() / "demo.tar.gz", package);
  WriteFile(keys_->dir() / "install.sh", script);
  const std::string postInstall = "systemctl restart demo && echo \"done\"";
  const DistributionKeys keys = keysOf({"ed", "ec", "rsa"});
  for (const std::string name : {"ed", "ec", "rsa"}) {
    SCOPED_TRACE(name);
    auto run = test::RunProcess(
        {std::string(MORVA_SOURCE_DIR) + "/scripts/sign", "--key", name + ".key", "--name", "demo", "--version",
         "1.0.7", "--download-path", "/files/demo_1.0.7.tar.gz", "--package", "demo.tar.gz", "--install-shell-path",
         "/files/install.sh", "--script", "install.sh", "--post-install", postInstall},
        keys_->dir().path(), 60s);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto members = nlohmann::json::parse(run.out);
    EXPECT_EQ(members.size(), 7u);
    EXPECT_EQ(members.at("filehash"), GetFileMd5((keys_->dir() / "demo.tar.gz").string()).value());
    EXPECT_EQ(members.at("scripthash"), GetFileMd5((keys_->dir() / "install.sh").string()).value());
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
