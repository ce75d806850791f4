#pragma once
// The server's own signatures (--sign-key): each package record of the distribution list it serves
// gets the SHA-256 and the size of its two files and the signature of its record statement for the
// platform that asks ("recordsig"), made from the files it serves under DIR/files, so that an agent
// with the matching public key in conf/distribution-keys.pem installs them; with --sign-v1 also the
// older signatures of each file's statement ("filesig", "scriptsig", "postsig"), as a platform signs
// for terminals of earlier versions while it moves to record statements. A member that the record
// already holds stays as the scenario wrote it (a forged signature, a wrong digest); one written as
// null is left out (a record without that signature). Thread-safe.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace morva::devserver {

class Signer {
 public:
  // The private key of the PEM file (Ed25519, EC P-256 or RSA, without a pass phrase); the failure
  // says why there is none.
  // `alsoFileSignatures`: the older signatures of each file as well (--sign-v1).
  static std::expected<Signer, std::string> FromFile(const std::filesystem::path& keyFile,
                                                     bool alsoFileSignatures = false);

  Signer(const Signer& other) : keyPem_(other.keyPem_), alsoFileSignatures_(other.alsoFileSignatures_) {}

  // The distribution list with every record signed for the platform `frawork` (the "frawork" of
  // the list request). `list` is the scenario's answer: the records' object itself, or a reply form
  // whose "json" member holds it.
  nlohmann::json Signed(nlohmann::json list, const std::filesystem::path& filesDir, const std::string& frawork) const;

 private:
  // A served file as the statements name it.
  struct Hashed {
    std::string etag, sha256;
    std::uint64_t size = 0;
  };

  Signer(std::string keyPem, bool alsoFileSignatures)
      : keyPem_(std::move(keyPem)), alsoFileSignatures_(alsoFileSignatures) {}

  void signRecord(nlohmann::json& record, const std::filesystem::path& filesDir, const std::string& frawork) const;
  void signFiles(nlohmann::json& record, const std::filesystem::path& filesDir) const;
  std::optional<Hashed> hashOf(const std::filesystem::path& filesDir, const std::string& path) const;
  std::optional<std::string> signatureOf(const std::string& statement) const;

  std::string keyPem_;
  bool alsoFileSignatures_ = false;
  // Each served file as it was when hashed (its ETag), so that the list asked at every poll does not
  // hash a large package each time.
  mutable std::mutex mutex_;
  mutable std::map<std::string, Hashed> hashed_;  // by path
};

}  // namespace morva::devserver
