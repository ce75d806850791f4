// GetFileDigests and GetFileMd5, and RSA_decrypter: the key file's first PEM block as a PKCS #1 key, blocks of the
// modulus size, RSAES-PKCS1-v1_5, and a failing block logged and skipped.
#include "utils/cryptoUtil.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <memory>

#include "base/cHandle.hpp"
#include "support/log_capture.hpp"
#include "support/rsa_blocks.hpp"
#include "support/test_support.hpp"

namespace morva::utils {
namespace {

using test::LogCapture;
using test::TempDir;
using test::WriteFile;

using Key = base::CHandle<EVP_PKEY, EVP_PKEY_free>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

template <typename Write>
std::string pem(Write write) {
  base::CHandle<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  if (write(bio.get()) != 1) throw std::runtime_error("cannot write PEM");
  return bioText(bio.get());
}

using test::Pkcs1Pem;

// The PKCS #1 DER under another label: the label is not looked at.
std::string relabelled(EVP_PKEY* key, const char* label) {
  unsigned char* der = nullptr;
  int length = i2d_PrivateKey(key, &der);  // type-specific DER, that is PKCS #1 for RSA
  std::string text = pem([&](BIO* bio) { return PEM_write_bio(bio, label, "", der, length) > 0 ? 1 : 0; });
  OPENSSL_free(der);
  return text;
}

std::string encrypt(EVP_PKEY* key, const std::vector<std::string>& pieces, int padding = RSA_PKCS1_PADDING) {
  return test::EncryptBlocks(key, pieces, padding);
}

class RsaDecrypter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key2048_.reset(EVP_RSA_gen(2048));
    key1024_.reset(EVP_RSA_gen(1024));
    ASSERT_TRUE(key2048_ && key1024_);
  }
  static void TearDownTestSuite() {
    key2048_.reset();
    key1024_.reset();
  }

  std::string keyFile(const std::string& content) {
    WriteFile(dir_ / "key.pem", content);
    return (dir_ / "key.pem").string();
  }

  static Key key2048_, key1024_;
  LogCapture log_;
  TempDir dir_;
};

Key RsaDecrypter::key2048_;
Key RsaDecrypter::key1024_;

TEST_F(RsaDecrypter, BlocksAreDecryptedInOrderAndAFailingBlockIsSkipped) {
  EVP_PKEY* key = key2048_.get();
  const std::string text245(245, 'a'), text155(155, 'b');
  std::string modulusSizedJunk(256, '\0');
  modulusSizedJunk[255] = 7;  // a number below the modulus whose "padding" is no PKCS #1 padding
  struct Case {
    std::string label, cipherText, plaintext;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"one block", encrypt(key, {R"({"a":"b"})"}), R"({"a":"b"})", {}},
      {"two blocks joined", encrypt(key, {text245, text155}), text245 + text155, {}},
      {"no bytes", "", "", {}},
      {"a short last block",
       encrypt(key, {"first"}) + std::string(44, 'x'),
       "first",
       {"第2块RSA解密失败, err:the block has 44 bytes, the key takes blocks of 256"}},
      {"a bad block before a good one",
       modulusSizedJunk + encrypt(key, {"second"}),
       "second",
       {"第1块RSA解密失败, err:"}},
      {"a bad padding fails (no implicit rejection)",
       encrypt(key, {std::string("\x00\x01", 2) + std::string(254, 'p')}, RSA_NO_PADDING),
       "",
       {"第1块RSA解密失败, err:"}},
      {"another key's blocks", encrypt(key1024_.get(), {"x", "y"}), "", {"第1块RSA解密失败, err:"}},
  };
  const std::string path = keyFile(Pkcs1Pem(key));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture capture;  // a fresh log for each case
    EXPECT_EQ(RSA_decrypter(path, c.cipherText), c.plaintext);
    auto found = capture.at("ERROR");
    ASSERT_EQ(found.size(), c.errors.size());
    for (std::size_t i = 0; i < found.size(); ++i)
      EXPECT_TRUE(found[i].firstLine().starts_with(c.errors[i])) << found[i].firstLine();
    std::vector<std::string> info;
    for (const auto& e : capture.at("INFO")) info.push_back(e.message);
    EXPECT_EQ(info, (std::vector<std::string>{"RSA解密开始……", "RSA解密结束!"}));
  }
}

TEST_F(RsaDecrypter, AThousandTwentyFourBitKeyTakesBlocksOf128Bytes) {
  std::vector<std::string> pieces(8, std::string(117, 'k'));
  std::string cipherText = encrypt(key1024_.get(), pieces);
  ASSERT_EQ(cipherText.size(), 1024u);
  EXPECT_EQ(RSA_decrypter(keyFile(Pkcs1Pem(key1024_.get())), cipherText), std::string(936, 'k'));
  EXPECT_TRUE(log_.messages("ERROR").empty());
}

TEST_F(RsaDecrypter, TheKeyIsTheFirstPemBlockInPkcs1Form) {
  EVP_PKEY* key = key2048_.get();
  const std::string cipherText = encrypt(key, {"secret"});
  const std::string pkcs8 =
      pem([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  const std::string publicKey = pem([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
  const std::string parseFailure = "parses an RSA private key in PKCS #1, ASN.1 DER formt fail，err：";
  struct Case {
    std::string label, content, plaintext, error;
  };
  const std::vector<Case> cases = {
      {"PKCS #1", Pkcs1Pem(key), "secret", ""},
      {"any label", relabelled(key, "SOMETHING ELSE"), "secret", ""},
      {"text before the block", "comment line\n" + Pkcs1Pem(key), "secret", ""},
      {"PKCS #8", pkcs8, "", parseFailure},
      {"a public key", publicKey, "", parseFailure},
      {"only the first block counts", publicKey + Pkcs1Pem(key), "", parseFailure},
      {"not PEM", "just text\n", "", "私钥文件中没有PEM数据块: " + (dir_ / "key.pem").string()},
      {"empty", "", "", "私钥文件中没有PEM数据块: " + (dir_ / "key.pem").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture capture;  // a fresh log for each case
    EXPECT_EQ(RSA_decrypter(keyFile(c.content), cipherText), c.plaintext);
    auto found = capture.at("ERROR");
    if (c.error.empty()) {
      EXPECT_TRUE(found.empty());
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_TRUE(found[0].firstLine().starts_with(c.error)) << found[0].firstLine();
      if (c.error == parseFailure) {
        EXPECT_GT(found[0].firstLine().size(), c.error.size()) << "the failure's text follows";
      }
    }
  }
}

TEST_F(RsaDecrypter, AKeyFileThatCannotBeReadGivesNothing) {
  const std::string missing = (dir_ / "missing.pem").string();
  EXPECT_EQ(RSA_decrypter(missing, "x"), "");
  EXPECT_EQ(log_.messages("ERROR"),
            (std::vector<std::string>{"获取私钥失败，err：open " + missing + ": no such file or directory"}));
  EXPECT_EQ(RSA_decrypter(dir_.str(), "x"), "");
  EXPECT_EQ(log_.messages("ERROR").back(), "获取私钥失败，err：read " + dir_.str() + ": is a directory");
}

// The caller judges the file as opened: a link is followed to it, a FIFO is not waited for, and a
// file it refuses gives nothing without an entry of this function's own.
TEST_F(RsaDecrypter, TheCallersCheckSeesTheFileAsOpened) {
  const std::string cipherText = encrypt(key2048_.get(), {"secret"});
  const std::string path = keyFile(Pkcs1Pem(key2048_.get()));
  const auto link = dir_ / "link.pem", fifo = dir_ / "fifo.pem";
  std::filesystem::create_symlink(path, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<mode_t> seen;
  auto regularOnly = [&](const struct stat& st) {
    seen.push_back(st.st_mode & S_IFMT);
    return S_ISREG(st.st_mode);
  };
  EXPECT_EQ(RSA_decrypter(link.string(), cipherText, regularOnly), "secret");
  EXPECT_EQ(RSA_decrypter(fifo.string(), cipherText, regularOnly), "");
  EXPECT_EQ(seen, (std::vector<mode_t>{S_IFREG, S_IFIFO}));
  EXPECT_EQ(RSA_decrypter(path, cipherText, [](const struct stat&) { return false; }), "");
  EXPECT_TRUE(log_.messages("ERROR").empty());
}

TEST(GetFileDigests, BothDigestsOfAFileAndAnErrorEntryForOneThatCannotBeOpened) {
  test::TempDir dir;
  // Several pieces of the reader, in a pattern that does not repeat in step with them.
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  test::WriteFile(dir / "file", bytes);
  const DigestsHex both{"415d6e662118c229c6ad3f950c24702a",
                        "e24bc62381f1224fbbb74688663f8f9743b9680b193edd666835e97b06e730eb"};
  EXPECT_EQ(GetFileDigests((dir / "file").string(), true), both);
  EXPECT_EQ(GetFileDigests((dir / "file").string(), false), (DigestsHex{both.md5, ""}));

  test::LogCapture log;
  EXPECT_FALSE(GetFileDigests((dir / "missing").string(), true));
  EXPECT_FALSE(GetFileDigests(dir.str(), true)) << "a directory is no file of a package";
  auto errors = log.messages("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("打开文件失败，filename=" + (dir / "missing").string())) << errors[0];
}

TEST(GetFileMd5, DigestsInLowerCaseHex) {
  test::TempDir dir;
  test::WriteFile(dir / "empty", "");
  test::WriteFile(dir / "abc", "abc");
  std::string big(3 * 1024 * 1024 + 7, 'x');
  test::WriteFile(dir / "big", big);
  EXPECT_EQ(GetFileMd5((dir / "empty").string()).value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetFileMd5((dir / "abc").string()).value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(GetFileMd5((dir / "big").string()).value().size(), 32u);

  test::LogCapture log;
  auto missing = GetFileMd5((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(GetFileMd5(dir.str()).error(), "open " + dir.str() + ": is a directory");
  EXPECT_EQ(log.messages("ERROR", "打开文件失败，filename=" + (dir / "none").string() + ", err=open ").size(), 1u);
}

}  // namespace
}  // namespace morva::utils
