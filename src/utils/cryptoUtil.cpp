#include "utils/cryptoUtil.hpp"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/cHandle.hpp"
#include "base/fdIo.hpp"
#include "base/fileIdentity.hpp"
#include "base/hex.hpp"
#include "base/uniqueFd.hpp"
#include "log/log.hpp"
#include "utils/stringUtil.hpp"

namespace morva::utils {
namespace {

// OPENSSL_free is a macro: a function has to stand for it.
void opensslFree(void* memory) { OPENSSL_free(memory); }
void freeSequence(ASN1_SEQUENCE_ANY* sequence) { sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free); }

using Key = base::CHandle<EVP_PKEY, EVP_PKEY_free>;

// The most recent entry of this thread's OpenSSL error queue, which is then emptied.
std::string opensslError(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The DER bytes of the first PEM block of the text; its label and headers are not looked at.
std::optional<std::string> firstPemBlock(const std::string& text) {
  base::CHandle<BIO, BIO_free> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  bool found = bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
  base::CHandle<char, opensslFree> ownedName(name), ownedHeader(header);
  base::CHandle<unsigned char, opensslFree> ownedData(data);
  ERR_clear_error();
  if (!found) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
}

// Whether the DER is one SEQUENCE that opens with nine INTEGERs (version, n, e, d, p, q, dp, dq,
// qinv) and nothing after it: the shape of an RSAPrivateKey. The key decoder alone would also
// unwrap a PKCS #8 PrivateKeyInfo, which is no key file of this agent.
bool isRsaPrivateKeyStructure(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  base::CHandle<ASN1_SEQUENCE_ANY, freeSequence> sequence(
      d2i_ASN1_SEQUENCE_ANY(nullptr, &bytes, static_cast<long>(der.size())));
  if (!sequence || bytes != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return false;
  if (sk_ASN1_TYPE_num(sequence.get()) < 9) return false;
  for (int i = 0; i < 9; ++i)
    if (ASN1_TYPE_get(sk_ASN1_TYPE_value(sequence.get(), i)) != V_ASN1_INTEGER) return false;
  return true;
}

// An RSAPrivateKey structure (PKCS #1) and nothing else: no PKCS #8 wrapping, no public key, no
// bytes after it.
std::expected<Key, std::string> parsePkcs1PrivateKey(const std::string& der) {
  if (!isRsaPrivateKeyStructure(der)) {
    ERR_clear_error();
    return std::unexpected(std::string("asn1: structure error: not a PKCS #1 RSAPrivateKey"));
  }
  EVP_PKEY* raw = nullptr;
  base::CHandle<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr));
  if (!decoder) return std::unexpected(opensslError("cannot set up the key decoder"));
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  int decoded = OSSL_DECODER_from_data(decoder.get(), &bytes, &left);
  Key key(raw);
  if (decoded != 1 || !key) return std::unexpected(opensslError("not a PKCS #1 RSA private key"));
  ERR_clear_error();
  if (left != 0) return std::unexpected(std::string("asn1: syntax error: trailing data"));
  return key;
}

// One block, which must be exactly the modulus size: a shorter one is damaged data, never a
// smaller number to decrypt.
std::expected<std::string, std::string> decryptBlock(EVP_PKEY* key, std::string_view block, std::size_t keySize) {
  if (block.size() != keySize)
    return std::unexpected(fmt::format("the block has {} bytes, the key takes blocks of {}", block.size(), keySize));
  base::CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // Implicit rejection would turn a bad padding into random bytes that pass as plaintext; a bad
  // block must fail. Libraries that do not know the parameter never reject implicitly.
  unsigned int implicitRejection = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicitRejection), OSSL_PARAM_END};
  if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_params(context.get(), params) != 1)
    return std::unexpected(opensslError("cannot set up the decryption"));
  const auto* in = reinterpret_cast<const unsigned char*>(block.data());
  std::size_t length = 0;
  if (EVP_PKEY_decrypt(context.get(), nullptr, &length, in, block.size()) != 1)
    return std::unexpected(opensslError("decryption error"));
  std::string plaintext(length, '\0');
  if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &length, in, block.size()) !=
      1)
    return std::unexpected(opensslError("decryption error"));
  plaintext.resize(length);
  return plaintext;
}

// The key parsed last, reused only while its file is provably the same file, unchanged; parsing
// the key is most of the cost of a datagram.
struct ParsedKey {
  std::string path;
  base::FileIdentity identity;
  std::shared_ptr<EVP_PKEY> key;
};
std::mutex gKeyMutex;
ParsedKey gParsedKey;  // guarded by gKeyMutex

// The private key of the file, or none after one Error entry (none of its own when `check`
// refuses the file): the file is opened for every call, and read and parsed again unless it is the
// file parsed last time, unchanged.
std::shared_ptr<EVP_PKEY> privateKeyOf(const std::string& path, const KeyFileCheck& check) {
  // Without O_NONBLOCK a FIFO in the key's place would hold the caller until someone writes to it.
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    log::Error("获取私钥失败，err：" + PathError("open", path, errno));
    return nullptr;
  }
  struct stat st {};
  const bool known = ::fstat(file.get(), &st) == 0;
  if (check && !known) {
    log::Error("获取私钥失败，err：" + PathError("fstat", path, errno));
    return nullptr;
  }
  if (check && !check(st)) return nullptr;
  const base::FileIdentity identity = known ? base::FileIdentity::Of(st) : base::FileIdentity{};
  if (known) {
    std::lock_guard lock(gKeyMutex);
    if (gParsedKey.key && gParsedKey.path == path && gParsedKey.identity == identity) return gParsedKey.key;
  }
  auto content = base::ReadAll(file.get());
  if (!content) {
    log::Error("获取私钥失败，err：" + PathError("read", path, content.error()));
    return nullptr;
  }
  auto der = firstPemBlock(*content);
  if (!der) {
    log::Error("私钥文件中没有PEM数据块: " + path);
    return nullptr;
  }
  auto parsed = parsePkcs1PrivateKey(*der);
  if (!parsed) {
    log::Error("parses an RSA private key in PKCS #1, ASN.1 DER formt fail，err：" + parsed.error());
    return nullptr;
  }
  std::shared_ptr<EVP_PKEY> key(parsed->release(), EVP_PKEY_free);
  if (known) {
    std::lock_guard lock(gKeyMutex);
    gParsedKey = {path, identity, key};
  }
  return key;
}

// The file opened to digest its content, or the failure after one Error entry.
std::expected<base::UniqueFd, std::string> openContent(const std::string& fullFile) {
  base::UniqueFd file(::open(fullFile.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  // A directory opens, but has no content to digest: it is no file of a package.
  if (file && ::fstat(file.get(), &status) == 0 && S_ISDIR(status.st_mode)) {
    file.reset();
    errno = EISDIR;
  }
  if (!file) {
    std::string failure = PathError("open", fullFile, errno);
    log::Error("打开文件失败，filename=" + fullFile + ", err=" + failure);
    return std::unexpected(failure);
  }
  return file;
}

}  // namespace

std::expected<DigestsHex, std::string> GetFileDigests(const std::string& fullFile, bool withSha256) {
  auto file = openContent(fullFile);
  if (!file) return std::unexpected(file.error());
  return DigestsOfOpenFile(file->get(), withSha256);
}

std::expected<DigestsHex, std::string> DigestsOfOpenFile(int fd, bool withSha256) {
  Md5 md5;
  std::optional<Sha256> sha256;
  if (withSha256) sha256.emplace();
  if (!md5.Ready() || (sha256 && !sha256->Ready())) return std::unexpected(std::string("cannot set up the digests"));
  std::string buffer(1 << 16, '\0');
  for (;;) {
    ssize_t n = base::ReadSome(fd, buffer.data(), buffer.size());
    if (n <= 0) break;  // a read failure midway ends the input there
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    md5.Update(piece);
    if (sha256) sha256->Update(piece);
  }
  return DigestsHex{md5.Hex(), sha256 ? sha256->Hex() : std::string()};
}

std::expected<std::string, std::string> GetFileMd5(const std::string& fullFile) {
  auto digests = GetFileDigests(fullFile, false);
  if (!digests) return std::unexpected(digests.error());
  return std::move(digests->md5);
}

Digest::Digest(const EVP_MD* algorithm) : context_(EVP_MD_CTX_new()) {
  if (context_ && EVP_DigestInit_ex(context_.get(), algorithm, nullptr) != 1) context_.reset();
}

void Digest::Update(std::string_view bytes) {
  if (context_) EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string Digest::Hex() {
  if (!context_) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &size);
  context_.reset();
  return base::Hex(std::span<const unsigned char>(digest, size));
}

std::string RSA_decrypter(const std::string& path, std::string_view cipherText, const KeyFileCheck& check,
                          std::string* decryptedBlocks) {
  log::Info("RSA解密开始……");
  if (decryptedBlocks != nullptr) decryptedBlocks->clear();
  ERR_clear_error();
  std::shared_ptr<EVP_PKEY> key = privateKeyOf(path, check);
  if (!key) return {};
  const std::size_t keySize = static_cast<std::size_t>(EVP_PKEY_get_bits(key.get()) + 7) / 8;
  std::string afterDecrypter;
  std::size_t block = 1;
  for (std::size_t offSet = 0; offSet < cipherText.size(); ++block) {
    std::size_t endIndex = std::min(cipherText.size(), offSet + keySize);
    const std::string_view cipherBlock = cipherText.substr(offSet, endIndex - offSet);
    auto piece = decryptBlock(key.get(), cipherBlock, keySize);
    if (piece) {
      afterDecrypter += *piece;
      if (decryptedBlocks != nullptr) decryptedBlocks->append(cipherBlock);
    } else {
      log::Error(fmt::format("第{}块RSA解密失败, err:{}", block, piece.error()));
    }
    offSet = endIndex;
  }
  log::Info("RSA解密结束!");
  return afterDecrypter;
}

}  // namespace morva::utils
