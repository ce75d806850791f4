#pragma once
// The server's own signatures (--sign-key): each package record of the distribution list it serves
// gets the SHA-256 of its two files and the signatures of their statements, made from the files it
// serves under DIR/files, so that an agent with the matching public key in
// conf/distribution-keys.pem installs them. A member that the record already holds stays as the
// scenario wrote it (a forged signature, a wrong digest); one written as null is left out (a record
// without that signature). Thread-safe.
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
  static std::expected<Signer, std::string> FromFile(const std::filesystem::path& keyFile);

  Signer(const Signer& other) : keyPem_(other.keyPem_) {}

  // The distribution list with every record signed. `list` is the scenario's answer: the records'
  // object itself, or a reply form whose "json" member holds it.
  nlohmann::json Signed(nlohmann::json list, const std::filesystem::path& filesDir) const;

 private:
  explicit Signer(std::string keyPem) : keyPem_(std::move(keyPem)) {}

  void signRecord(nlohmann::json& record, const std::filesystem::path& filesDir) const;
  std::optional<std::string> sha256Of(const std::filesystem::path& filesDir, const std::string& path) const;
  std::optional<std::string> signatureOf(const std::string& statement) const;

  std::string keyPem_;
  // The SHA-256 of each served file as it was when hashed (its ETag), so that the list asked at
  // every poll does not hash a large package each time.
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::pair<std::string, std::string>> hashed_;  // path -> (etag, sha256)
};

}  // namespace morva::devserver
