#pragma once
// Digests and decryption on OpenSSL. Thread-safe.
#include <sys/stat.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/cHandle.hpp"

namespace morva::utils {

// A digest taken piece by piece, as bytes go by. Hex() ends it: the digest in lower-case
// hexadecimal, or "" when it could not be set up (Ready() false). One owner at a time.
class Digest {
 public:
  bool Ready() const { return static_cast<bool>(context_); }
  void Update(std::string_view bytes);
  std::string Hex();

 protected:
  explicit Digest(const EVP_MD* algorithm);

 private:
  base::CHandle<EVP_MD_CTX, EVP_MD_CTX_free> context_;
};

// MD5: Hex() gives 32 characters.
class Md5 : public Digest {
 public:
  Md5() : Digest(EVP_md5()) {}
};

// SHA-256: Hex() gives 64 characters.
class Sha256 : public Digest {
 public:
  Sha256() : Digest(EVP_sha256()) {}
};

// The digests of one stream of bytes in lower-case hexadecimal; sha256 is empty when it was not taken.
struct DigestsHex {
  std::string md5;
  std::string sha256;

  bool operator==(const DigestsHex&) const = default;
};

// MD5 and, when asked for, SHA-256 of a file's whole content, read once in pieces. When it cannot be
// opened (a directory counts as such): one Error entry, "打开文件失败，filename=…, err=…", and the
// failure.
std::expected<DigestsHex, std::string> GetFileDigests(const std::string& fullFile, bool withSha256);

// The same of what an open file holds from its current offset on, for a caller that chose how to
// open it.
std::expected<DigestsHex, std::string> DigestsOfOpenFile(int fd, bool withSha256);

// The MD5 digest of a file's whole content as 32 lower-case hexadecimal characters. The file is
// read in pieces, so its size does not matter. When it cannot be opened: one Error entry and the
// failure.
std::expected<std::string, std::string> GetFileMd5(const std::string& fullFile);

// The caller's judgement of the key file as opened (its fstat): true lets its key be used. It
// writes its own log entries; a file it refuses gives an empty plaintext and no entry here.
using KeyFileCheck = std::function<bool(const struct stat&)>;

// Decrypts cipherText with the RSA private key of the file at `path`: the first PEM block of the
// file, whatever its label, holding a PKCS #1 key (ASN.1 DER). The text is cut into blocks of the
// modulus size (the last one possibly shorter), each decrypted with RSAES-PKCS1-v1_5, and the
// plaintexts are joined in order. The file is opened on every call (a link is followed, a FIFO
// never waited for), given to `check` when there is one, and its key parsed again whenever it is
// not provably the file parsed last time (same device, inode, size and nanosecond modification and
// change times), so a replaced key counts at once. Failures are logged at Error, never returned:
// without a usable key the plaintext is empty; a block that fails (a bad padding included: there
// is no implicit rejection) adds nothing and the blocks after it are still decrypted. When
// `decryptedBlocks` is given, it receives the cipher text of the blocks that decrypted, in order:
// what the plaintext came from, whatever bytes were around them.
std::string RSA_decrypter(const std::string& path, std::string_view cipherText, const KeyFileCheck& check = {},
                          std::string* decryptedBlocks = nullptr);

}  // namespace morva::utils
