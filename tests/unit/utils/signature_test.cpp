// Signed packages: the statements, the keys file, and signatures made by the openssl program and by
// scripts/sign checked against the keys.
#include "utils/signature.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

TEST_F(Signatures, AKeysFileOfMoreThan64KeysIsRefusedWhole) {
  std::string text;
  for (std::size_t i = 0; i < kMostDistributionKeys; ++i) text += publicKey(i % 2 == 0 ? "ed" : "edNew");
  const DistributionKeys most = DistributionKeys::FromPem(text);
  EXPECT_EQ(most.Count(), kMostDistributionKeys);
  EXPECT_FALSE(most.RefusedWhole().has_value());

  // Another block besides them is no key: only the public keys count.
  const DistributionKeys withCertificate = DistributionKeys::FromPem(text + privateKey("ed"));
  EXPECT_EQ(withCertificate.Count(), kMostDistributionKeys);

  const DistributionKeys tooMany = DistributionKeys::FromPem(text + publicKey("rsa"));
  EXPECT_FALSE(tooMany.Usable());
  EXPECT_EQ(tooMany.RefusedWhole(), "65 public keys, more than the 64 a keys file may hold");
  EXPECT_TRUE(tooMany.Skipped().empty()) << "no block of such a file is looked at";
}

TEST_F(Signatures, TheSignScriptMakesMembersThatVerify) {
  const std::string package = "the package's bytes\n", script = "#!/bin/sh\necho installed\n";
  WriteFile(keys_->dir() / "demo.tar.gz", package);
  WriteFile(keys_->dir() / "install.sh", script);
  const std::string postInstall = "systemctl restart demo && echo \"done\"";
  const DistributionKeys keys = keysOf({"ed", "ec", "rsa"});
  struct Case {
    std::string key;
    std::vector<std::string> options;  // besides the record's own
    std::optional<std::string> postInstall, notAfter;
    bool withV1;
  };
  const Case cases[] = {
      {"ed", {}, std::nullopt, std::nullopt, false},
      {"ec", {"--post-install", postInstall}, postInstall, std::nullopt, false},
      {"rsa",
       {"--post-install", postInstall, "--not-after", "2031-01-02T03:04:05Z", "--with-v1"},
       postInstall,
       "2031-01-02T03:04:05Z",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<std::string> command = {std::string(MORVA_SOURCE_DIR) + "/scripts/sign",
                                        "--key",
                                        c.key + ".key",
                                        "--name",
                                        "demo",
                                        "--version",
                                        "1.0.7",
                                        "--frawork",
                                        "arm-rpm",
                                        "--download-path",
                                        "/files/demo_1.0.7.tar.gz",
                                        "--package",
                                        "demo.tar.gz",
                                        "--install-shell-path",
                                        "/files/install.sh",
                                        "--script",
                                        "install.sh"};
    command.insert(command.end(), c.options.begin(), c.options.end());
    auto run = test::RunProcess(command, keys_->dir().path(), 60s);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto members = nlohmann::json::parse(run.out);
    EXPECT_EQ(members.size(), 7u + (c.notAfter ? 1 : 0) + (c.withV1 ? 2 + (c.postInstall ? 1 : 0) : 0)) << run.out;
    EXPECT_EQ(members.at("filehash"), GetFileMd5((keys_->dir() / "demo.tar.gz").string()).value());
    EXPECT_EQ(members.at("scripthash"), GetFileMd5((keys_->dir() / "install.sh").string()).value());
    EXPECT_EQ(members.at("filesha256"), sha256Of(package));
    EXPECT_EQ(members.at("scriptsha256"), sha256Of(script));
    EXPECT_EQ(members.at("filesize"), package.size());
    EXPECT_EQ(members.at("scriptsize"), script.size());
    if (c.notAfter) {
      EXPECT_EQ(members.at("notAfter"), *c.notAfter);
    }
    auto check = [&](const std::string& statement, const char* member) {
      EXPECT_TRUE(Verify(keys, statement, members.at(member).get<std::string>()).has_value()) << member;
    };
    check(RecordStatement({.name = "demo",
                           .version = "1.0.7",
                           .frawork = "arm-rpm",
                           .downloadPath = "/files/demo_1.0.7.tar.gz",
                           .fileSha256 = sha256Of(package),
                           .fileSize = package.size(),
                           .installShellPath = "/files/install.sh",
                           .scriptSha256 = sha256Of(script),
                           .scriptSize = script.size(),
                           .postInstall = c.postInstall,
                           .notAfter = c.notAfter})
              .value(),
          "recordsig");
    if (!c.withV1) continue;
    check(statementOf("demo", "1.0.7", "/files/demo_1.0.7.tar.gz", package), "filesig");
    check(statementOf("demo", "1.0.7", "/files/install.sh", script), "scriptsig");
    check(PostInstallStatement("demo", "1.0.7", postInstall).value(), "postsig");
  }
}

TEST(SignatureStatements, LinesAsSignedAndNoLineEndOrNulInAPart) {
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
      {"a NUL in the path", "demo", "1", std::string("/a\0/b", 5), digest, "the path holds a NUL byte"},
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
  EXPECT_EQ(PostInstallStatement("demo", "1", std::string("a\0b", 3)).error(), "the postInstall holds a NUL byte");
}

TEST(SignatureStatements, TheRecordStatementHasAMemberALineTheOptionalOnesOnlyWhenThere) {
  const std::string file(64, 'a'), script(64, 'b');
  RecordStatementParts parts{.name = "demo",
                             .version = "1.0.7",
                             .frawork = "x86-deb",
                             .downloadPath = "/files/demo_1.0.7.tar.gz",
                             .fileSha256 = file,
                             .fileSize = 6,
                             .installShellPath = "/files/install_demo.sh",
                             .scriptSha256 = script,
                             .scriptSize = 1234567890123,
                             .postInstall = std::nullopt,
                             .notAfter = std::nullopt};
  const std::string lines =
      "morva-package-v2\nname=demo\nversion=1.0.7\nFrawork=x86-deb\n"
      "downloadPath=/files/demo_1.0.7.tar.gz\nfilesha256=" +
      file + "\nfilesize=6\ninstallShellPath=/files/install_demo.sh\nscriptsha256=" + script +
      "\nscriptsize=1234567890123\n";
  EXPECT_EQ(RecordStatement(parts).value(), lines);
  parts.postInstall = "";
  parts.notAfter = "2025-07-01T00:00:00Z";
  EXPECT_EQ(RecordStatement(parts).value(), lines + "postInstall=\nnotAfter=2025-07-01T00:00:00Z\n")
      << "an empty postInstall is one, and is signed";

  struct Case {
    std::string label;
    std::function<void(RecordStatementParts&)> spoil;
    std::string failure;
  };
  const std::string nul("x\0y", 3);
  const std::vector<Case> cases = {
      {"a line end in the platform", [](RecordStatementParts& p) { p.frawork = "x86\ndeb"; },
       "the Frawork holds a line end"},
      {"a NUL in the name", [&](RecordStatementParts& p) { p.name = nul; }, "the name holds a NUL byte"},
      {"a NUL in the postInstall", [&](RecordStatementParts& p) { p.postInstall = nul; },
       "the postInstall holds a NUL byte"},
      {"a line end in the notAfter", [](RecordStatementParts& p) { p.notAfter = "2025\r"; },
       "the notAfter holds a line end"},
      {"a digest of another shape", [](RecordStatementParts& p) { p.scriptSha256 = "B"; },
       "the scriptsha256 is not 64 lower-case hexadecimal characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RecordStatementParts spoilt = parts;
    c.spoil(spoilt);
    EXPECT_EQ(RecordStatement(spoilt), std::unexpected(c.failure));
  }
}

}  // namespace
}  // namespace morva::utils
