#pragma once
// Signed packages: the statements that a distribution key signs for a package record, the public
// keys of the keys file that may sign them, the check of one signature and the signing of one
// statement. OpenSSL EVP only.
//
// A statement binds the signature to one record (name, version, server paths) and to the bytes that
// the record declares (their SHA-256), so that a signature cannot be replayed for another package
// or an older version. The record statement binds the whole record in one signature, for one
// platform and, where it says so, until a time. Every statement is built here and nowhere else.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/cHandle.hpp"

namespace morva::utils {

// The first line of each statement: what is signed, and in which version of the format.
inline constexpr std::string_view kPackageStatementTag = "morva-package-v1";
inline constexpr std::string_view kPostInstallStatementTag = "morva-package-v1-post";
inline constexpr std::string_view kRecordStatementTag = "morva-package-v2";

// Why a text cannot be one part of a statement: "holds a line end" ("\n" or "\r": the lines would
// be ambiguous) or "holds a NUL byte" (what a C string, libcurl's address among them, would cut
// there); none when it can.
std::optional<std::string_view> StatementPartProblem(std::string_view text);

// Whether the text is a SHA-256 as statements hold it: 64 lower-case hexadecimal characters.
bool IsSha256Hex(std::string_view text);

// "morva-package-v1", name, version, path and sha256Hex, each followed by "\n". `path` is the
// record's "downloadPath" (for "filesig") or "installShellPath" (for "scriptsig"); sha256Hex is
// the file's SHA-256 as 64 lower-case hexadecimal characters. Refused (the failure says which part
// and why) when a part fails StatementPartProblem, or when sha256Hex has another shape.
std::expected<std::string, std::string> PackageStatement(std::string_view name, std::string_view version,
                                                         std::string_view path, std::string_view sha256Hex);

// "morva-package-v1-post", name, version and the record's "postInstall", each followed by "\n"
// (for "postsig"). Refused like PackageStatement.
std::expected<std::string, std::string> PostInstallStatement(std::string_view name, std::string_view version,
                                                             std::string_view postInstall);

// What the record statement binds: the record's members and the terminal's platform.
struct RecordStatementParts {
  std::string_view name, version;
  std::string_view frawork;  // the platform value of the terminal ("x86-deb"): one signature a platform
  std::string_view downloadPath, fileSha256;
  std::uint64_t fileSize = 0;
  std::string_view installShellPath, scriptSha256;
  std::uint64_t scriptSize = 0;
  std::optional<std::string_view> postInstall;  // when the record has one
  std::optional<std::string_view> notAfter;     // when the record has one, as it stands there
};

// "morva-package-v2" and then one line "MEMBER=VALUE" for each part, in the order of
// RecordStatementParts ("Frawork=…" for the platform, sizes in decimal), the last two only when
// the record has them, each line followed by "\n" (for "recordsig"). Refused like PackageStatement.
std::expected<std::string, std::string> RecordStatement(const RecordStatementParts& parts);

// One usable public key of a keys file.
struct DistributionKey {
  base::CHandle<EVP_PKEY, EVP_PKEY_free> key;
  std::string kind;  // "Ed25519", "ECDSA P-256", "RSA 3072"
};

// The most "PUBLIC KEY" blocks a keys file may hold: a file with more is refused whole, before a
// key of it is decoded (each costs milliseconds).
inline constexpr std::size_t kMostDistributionKeys = 64;

// The public keys that may sign packages, parsed from the text of a keys file: every PEM block in
// turn. Kept: "PUBLIC KEY" blocks holding an Ed25519 key, an EC key on P-256 or an RSA key of at
// least 2048 bits; every other block is skipped, with the reason. Immutable once made, so one value
// may be used from several threads.
class DistributionKeys {
 public:
  static DistributionKeys FromPem(std::string_view text);

  // False when no block gave a usable key, or the file is refused whole: it then stands for
  // "refuse every package".
  bool Usable() const { return !keys_.empty(); }
  // Why the file is refused whole ("65 public keys, more than the 64 a keys file may hold"); none
  // when its blocks were taken one by one.
  const std::optional<std::string>& RefusedWhole() const { return refusedWhole_; }
  std::size_t Count() const { return keys_.size(); }
  // What each kept key is, in the file's order: "Ed25519", "ECDSA P-256", "RSA 3072".
  std::vector<std::string> Kinds() const;
  // One line for each skipped block, in the file's order: "block 2 (PRIVATE KEY): not a public key".
  // A file without any PEM block has one line saying so.
  const std::vector<std::string>& Skipped() const { return skipped_; }

  // Whether one of the keys verifies `signature` (raw bytes) over `statement`: RSA PKCS #1 v1.5 and
  // ECDSA (DER) with SHA-256, Ed25519 pure.
  bool AnyVerifies(std::string_view statement, std::string_view signature) const;

 private:
  std::vector<DistributionKey> keys_;
  std::vector<std::string> skipped_;
  std::optional<std::string> refusedWhole_;
};

// Why a signature did not pass.
enum class SignatureFault { Missing, BadBase64, NoKeyVerifies };

// "missing", "bad base64", "no key verifies it".
std::string_view Describe(SignatureFault fault);

// Checks one signature member of a record: `base64Signature` is its text, or none when the record
// lacks it (or it is not a text). Passes when it is strict base64 (DecodeBase64 of utils/base64.hpp) and one of the
// keys verifies the decoded bytes over `statement`.
std::expected<void, SignatureFault> Verify(const DistributionKeys& keys, std::string_view statement,
                                           std::optional<std::string_view> base64Signature);

// The base64 signature of `statement` by the private key of `privateKeyPem` (any PEM form that
// OpenSSL reads without a pass phrase), made the way DistributionKeys verifies it: Ed25519 pure,
// ECDSA and RSA PKCS #1 v1.5 with SHA-256. For a server that signs what it offers; the failure
// says why there is none (no key, another kind of key).
std::expected<std::string, std::string> SignStatement(std::string_view privateKeyPem, std::string_view statement);

}  // namespace morva::utils
