#include "utils/signature.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "utils/base64.hpp"

namespace morva::utils {
namespace {

using Bio = base::CHandle<BIO, BIO_free>;
using Key = base::CHandle<EVP_PKEY, EVP_PKEY_free>;

// OPENSSL_free is a macro: a function has to stand for it.
void opensslFree(void* memory) { OPENSSL_free(memory); }

constexpr std::size_t kRsaLeastBits = 2048;

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// A memory BIO over the text; none when the text is too long for one (its length is an int).
Bio readerOf(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// ---- statements

std::expected<void, std::string> onePart(std::string_view part, std::string_view text) {
  if (auto problem = StatementPartProblem(text)) return std::unexpected(fmt::format("the {} {}", part, *problem));
  return {};
}

std::expected<void, std::string> partsFit(std::initializer_list<std::pair<std::string_view, std::string_view>> parts) {
  for (auto [part, text] : parts)
    if (auto fine = onePart(part, text); !fine) return fine;
  return {};
}

std::string linesOf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// ---- keys

// One PEM block: its label and DER bytes, and whether it had header lines.
struct PemBlock {
  std::string label;
  std::string der;
  bool headers = false;
};

// What reading the next block gave.
struct PemRead {
  enum class Outcome { Block, Damaged, End } outcome;
  PemBlock block;
};

// PEM_read_bio rather than PEM_read_bio_PUBKEY: the latter passes over blocks of other labels in
// silence, and a private key or a certificate in this file is a mistake worth reporting.
PemRead nextPemBlock(BIO* bio) {
  const int before = BIO_pending(bio);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ERR_clear_error();
  const bool read = PEM_read_bio(bio, &name, &header, &data, &length) == 1;
  base::CHandle<char, opensslFree> ownedName(name), ownedHeader(header);
  base::CHandle<unsigned char, opensslFree> ownedData(data);
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  if (read)
    return {PemRead::Outcome::Block,
            {name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)),
             header != nullptr && *header != '\0'}};
  // A damaged block is consumed by the failed read; a read that consumed nothing would loop.
  if (ERR_GET_REASON(error) == PEM_R_NO_START_LINE || BIO_pending(bio) >= before) return {PemRead::Outcome::End, {}};
  return {PemRead::Outcome::Damaged, {}};
}

// Every block of the text in turn, damaged ones included; none when the text is too long to read.
std::optional<std::vector<PemRead>> pemBlocksOf(std::string_view text) {
  Bio bio = readerOf(text);
  if (!bio) return std::nullopt;
  std::vector<PemRead> blocks;
  for (PemRead read = nextPemBlock(bio.get()); read.outcome != PemRead::Outcome::End; read = nextPemBlock(bio.get()))
    blocks.push_back(std::move(read));
  return blocks;
}

std::expected<std::string, std::string> curveName(EVP_PKEY* key) {
  char group[80] = "";
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1)
    return std::unexpected(std::string("EC key without a named curve"));
  return std::string(group, length);
}

// What the key is when it is one of the kinds taken ("Ed25519", "ECDSA P-256", "RSA 3072"), or why not.
std::expected<std::string, std::string> kindTaken(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519")) return std::string("Ed25519");
  if (EVP_PKEY_is_a(key, "EC")) {
    auto curve = curveName(key);
    if (!curve) return std::unexpected(curve.error());
    if (OBJ_txt2nid(curve->c_str()) != NID_X9_62_prime256v1)
      return std::unexpected(fmt::format("EC key on {} (only P-256 is taken)", *curve));
    return std::string("ECDSA P-256");
  }
  if (EVP_PKEY_is_a(key, "RSA")) {
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < static_cast<int>(kRsaLeastBits))
      return std::unexpected(fmt::format("RSA key of {} bits (at least {} are needed)", bits, kRsaLeastBits));
    return fmt::format("RSA {}", bits);
  }
  const char* type = EVP_PKEY_get0_type_name(key);
  return std::unexpected(
      fmt::format("{} key (Ed25519, ECDSA P-256 and RSA are taken)", type != nullptr ? type : "unknown"));
}

// The key of a "PUBLIC KEY" block when it is one of the kinds taken and sound, or why not.
std::expected<DistributionKey, std::string> usableKey(const std::string& der) {
  const unsigned char* cursor = bytesOf(der);
  Key key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!key) return std::unexpected(std::string("not a public key that OpenSSL can decode"));
  if (cursor != bytesOf(der) + der.size()) return std::unexpected(std::string("bytes after the key"));
  auto kind = kindTaken(key.get());
  if (!kind) return std::unexpected(kind.error());
  base::CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  const bool sound = check && EVP_PKEY_public_check(check.get()) == 1;
  ERR_clear_error();
  if (!sound) return std::unexpected(std::string("fails the public key check"));
  return DistributionKey{std::move(key), std::move(*kind)};
}

// Sets up `context` for signing or verifying with `key` the way each algorithm is used here.
bool startDigest(EVP_MD_CTX* context, EVP_PKEY* key, bool sign) {
  // Ed25519 hashes inside the algorithm: it takes no digest of its own.
  const char* digest = EVP_PKEY_is_a(key, "ED25519") ? nullptr : "SHA256";
  EVP_PKEY_CTX* keyContext = nullptr;
  const int started = sign ? EVP_DigestSignInit_ex(context, &keyContext, digest, nullptr, nullptr, key, nullptr)
                           : EVP_DigestVerifyInit_ex(context, &keyContext, digest, nullptr, nullptr, key, nullptr);
  if (started != 1) return false;
  // PKCS #1 v1.5 is RSA's default; stated, so that no other padding is ever in play.
  return !EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1;
}

bool keyVerifies(EVP_PKEY* key, std::string_view statement, std::string_view signature) {
  base::CHandle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  const bool verified =
      context && startDigest(context.get(), key, false) &&
      EVP_DigestVerify(context.get(), bytesOf(signature), signature.size(), bytesOf(statement), statement.size()) == 1;
  ERR_clear_error();
  return verified;
}

}  // namespace

std::optional<std::string_view> StatementPartProblem(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return "holds a line end";
  if (text.find('\0') != std::string_view::npos) return "holds a NUL byte";
  return std::nullopt;
}

bool IsSha256Hex(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<std::string, std::string> PackageStatement(std::string_view name, std::string_view version,
                                                         std::string_view path, std::string_view sha256Hex) {
  if (auto fine = partsFit({{"name", name}, {"version", version}, {"path", path}}); !fine)
    return std::unexpected(fine.error());
  if (!IsSha256Hex(sha256Hex))
    return std::unexpected(std::string("the digest is not 64 lower-case hexadecimal characters"));
  return linesOf({kPackageStatementTag, name, version, path, sha256Hex});
}

std::expected<std::string, std::string> PostInstallStatement(std::string_view name, std::string_view version,
                                                             std::string_view postInstall) {
  if (auto fine = partsFit({{"name", name}, {"version", version}, {"postInstall", postInstall}}); !fine)
    return std::unexpected(fine.error());
  return linesOf({kPostInstallStatementTag, name, version, postInstall});
}

std::expected<std::string, std::string> RecordStatement(const RecordStatementParts& p) {
  const std::string fileSize = std::to_string(p.fileSize), scriptSize = std::to_string(p.scriptSize);
  std::vector<std::pair<std::string_view, std::string_view>> members = {{"name", p.name},
                                                                        {"version", p.version},
                                                                        {"Frawork", p.frawork},
                                                                        {"downloadPath", p.downloadPath},
                                                                        {"filesha256", p.fileSha256},
                                                                        {"filesize", fileSize},
                                                                        {"installShellPath", p.installShellPath},
                                                                        {"scriptsha256", p.scriptSha256},
                                                                        {"scriptsize", scriptSize}};
  if (p.postInstall) members.emplace_back("postInstall", *p.postInstall);
  if (p.notAfter) members.emplace_back("notAfter", *p.notAfter);
  std::string out = std::string(kRecordStatementTag) + "\n";
  for (auto [member, text] : members) {
    if (auto fine = onePart(member, text); !fine) return std::unexpected(fine.error());
    out += fmt::format("{}={}\n", member, text);
  }
  for (auto [member, digest] : {std::pair{"filesha256", p.fileSha256}, {"scriptsha256", p.scriptSha256}})
    if (!IsSha256Hex(digest))
      return std::unexpected(fmt::format("the {} is not 64 lower-case hexadecimal characters", member));
  return out;
}

DistributionKeys DistributionKeys::FromPem(std::string_view text) {
  DistributionKeys keys;
  auto blocks = pemBlocksOf(text);
  if (!blocks) {
    keys.skipped_.push_back("the file is too large");
    return keys;
  }
  const auto publicKeys = std::ranges::count_if(*blocks, [](const PemRead& read) {
    return read.outcome == PemRead::Outcome::Block && read.block.label == "PUBLIC KEY";
  });
  if (static_cast<std::size_t>(publicKeys) > kMostDistributionKeys) {
    keys.refusedWhole_ =
        fmt::format("{} public keys, more than the {} a keys file may hold", publicKeys, kMostDistributionKeys);
    return keys;
  }
  for (std::size_t block = 1; block <= blocks->size(); ++block) {
    const PemRead& read = (*blocks)[block - 1];
    if (read.outcome == PemRead::Outcome::Damaged) {
      keys.skipped_.push_back(fmt::format("block {}: a damaged PEM block", block));
      continue;
    }
    const std::string where = fmt::format("block {} ({})", block, read.block.label);
    if (read.block.label != "PUBLIC KEY") {
      keys.skipped_.push_back(where + ": not a public key");
    } else if (read.block.headers) {
      keys.skipped_.push_back(where + ": header lines in the block");
    } else if (auto key = usableKey(read.block.der); !key) {
      keys.skipped_.push_back(where + ": " + key.error());
    } else {
      keys.keys_.push_back(std::move(*key));
    }
  }
  if (blocks->empty()) keys.skipped_.push_back("no PEM block in the file");
  return keys;
}

std::vector<std::string> DistributionKeys::Kinds() const {
  std::vector<std::string> kinds;
  for (const auto& key : keys_) kinds.push_back(key.kind);
  return kinds;
}

bool DistributionKeys::AnyVerifies(std::string_view statement, std::string_view signature) const {
  return std::ranges::any_of(
      keys_, [&](const DistributionKey& key) { return keyVerifies(key.key.get(), statement, signature); });
}

std::string_view Describe(SignatureFault fault) {
  switch (fault) {
    case SignatureFault::Missing: return "missing";
    case SignatureFault::BadBase64: return "bad base64";
    case SignatureFault::NoKeyVerifies: return "no key verifies it";
  }
  return "unknown";
}

std::expected<void, SignatureFault> Verify(const DistributionKeys& keys, std::string_view statement,
                                           std::optional<std::string_view> base64Signature) {
  if (!base64Signature) return std::unexpected(SignatureFault::Missing);
  auto signature = DecodeBase64(*base64Signature);
  if (!signature) return std::unexpected(SignatureFault::BadBase64);
  if (!keys.AnyVerifies(statement, *signature)) return std::unexpected(SignatureFault::NoKeyVerifies);
  return {};
}

std::expected<std::string, std::string> SignStatement(std::string_view privateKeyPem, std::string_view statement) {
  Bio bio = readerOf(privateKeyPem);
  ERR_clear_error();
  // No pass phrase: OpenSSL's own callback would ask for one on the terminal and wait.
  pem_password_cb* noPassPhrase = [](char*, int, int, void*) { return 0; };
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) return std::unexpected(std::string("no private key in the text"));
  if (!EVP_PKEY_is_a(key.get(), "ED25519") && !EVP_PKEY_is_a(key.get(), "EC") && !EVP_PKEY_is_a(key.get(), "RSA"))
    return std::unexpected(std::string("not an Ed25519, EC or RSA key"));
  base::CHandle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!context || !startDigest(context.get(), key.get(), true) ||
      EVP_DigestSign(context.get(), nullptr, &length, bytesOf(statement), statement.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("cannot sign with the key"));
  }
  std::string signature(length, '\0');
  const bool signed_ = EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                                      bytesOf(statement), statement.size()) == 1;
  ERR_clear_error();
  if (!signed_) return std::unexpected(std::string("cannot sign with the key"));
  signature.resize(length);
  return EncodeBase64(signature);
}

}  // namespace morva::utils
