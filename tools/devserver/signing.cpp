#include "signing.hpp"

#include <httplib.h>

#include <fstream>
#include <sstream>

#include "base/fdIo.hpp"
#include "files.hpp"
#include "utils/cryptoUtil.hpp"
#include "utils/signature.hpp"

namespace morva::devserver {
namespace {

using Json = nlohmann::json;

// The members of a record for one of its files: where it lies, its digest, its size and its own
// signature.
struct SignedFile {
  const char* path;
  const char* sha256;
  const char* size;
  const char* signature;
};
constexpr SignedFile kSignedFiles[] = {{"downloadPath", "filesha256", "filesize", "filesig"},
                                       {"installShellPath", "scriptsha256", "scriptsize", "scriptsig"}};

std::optional<std::string> textOf(const Json& object, const char* key) {
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Sets a member the record does not hold yet, computing it only then. A member written as null is
// the scenario's way to leave it out: it goes, and is not made.
template <class Make>
void fill(Json& record, const char* key, Make make) {
  auto member = record.find(key);
  if (member != record.end()) {
    if (member->is_null()) record.erase(member);
    return;
  }
  if (auto value = make()) record[key] = *value;
}

}  // namespace

std::expected<Signer, std::string> Signer::FromFile(const std::filesystem::path& keyFile, bool alsoFileSignatures) {
  std::ifstream in(keyFile, std::ios::binary);
  if (!in) return std::unexpected("cannot read the signing key " + keyFile.string());
  std::ostringstream text;
  text << in.rdbuf();
  Signer signer(text.str(), alsoFileSignatures);
  // A key that cannot sign would leave every record unsigned without a word: say so at start.
  if (auto probe = utils::SignStatement(signer.keyPem_, "probe"); !probe)
    return std::unexpected(keyFile.string() + ": " + probe.error());
  return signer;
}

Json Signer::Signed(Json list, const std::filesystem::path& filesDir, const std::string& frawork) const {
  Json* records = &list;
  if (list.is_object() && list.contains("json") && list["json"].is_object()) records = &list["json"];
  if (!records->is_object()) return list;
  for (auto& [key, record] : records->items())
    if (record.is_object()) signRecord(record, filesDir, frawork);
  return list;
}

// The record statement is over the files' own digests and sizes, not over forged ones the scenario
// may name, and over the record's "postInstall" and "notAfter" as it has them.
void Signer::signRecord(Json& record, const std::filesystem::path& filesDir, const std::string& frawork) const {
  const auto name = textOf(record, "name");
  const auto version = textOf(record, "version");
  if (!name || !version) return;
  std::optional<Hashed> files[2];
  std::optional<std::string> paths[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const SignedFile& file = kSignedFiles[i];
    paths[i] = textOf(record, file.path);
    if (!paths[i]) continue;
    files[i] = hashOf(filesDir, *paths[i]);
    fill(record, file.sha256, [&] { return files[i] ? std::optional(files[i]->sha256) : std::nullopt; });
    fill(record, file.size, [&] { return files[i] ? std::optional(files[i]->size) : std::nullopt; });
  }
  if (alsoFileSignatures_) signFiles(record, filesDir);
  fill(record, "recordsig", [&]() -> std::optional<std::string> {
    if (!files[0] || !files[1]) return std::nullopt;
    auto statement = utils::RecordStatement({.name = *name,
                                             .version = *version,
                                             .frawork = frawork,
                                             .downloadPath = *paths[0],
                                             .fileSha256 = files[0]->sha256,
                                             .fileSize = files[0]->size,
                                             .installShellPath = *paths[1],
                                             .scriptSha256 = files[1]->sha256,
                                             .scriptSize = files[1]->size,
                                             .postInstall = textOf(record, "postInstall"),
                                             .notAfter = textOf(record, "notAfter")});
    return statement ? signatureOf(*statement) : std::nullopt;
  });
}

// The older form: a signature for each file's statement and one for "postInstall".
void Signer::signFiles(Json& record, const std::filesystem::path& filesDir) const {
  const std::string name = *textOf(record, "name"), version = *textOf(record, "version");
  for (const SignedFile& file : kSignedFiles) {
    const auto path = textOf(record, file.path);
    if (!path) continue;
    fill(record, file.signature, [&]() -> std::optional<std::string> {
      auto hashed = hashOf(filesDir, *path);
      if (!hashed) return std::nullopt;
      auto statement = utils::PackageStatement(name, version, *path, hashed->sha256);
      return statement ? signatureOf(*statement) : std::nullopt;
    });
  }
  if (const auto postInstall = textOf(record, "postInstall")) {
    fill(record, "postsig", [&]() -> std::optional<std::string> {
      auto statement = utils::PostInstallStatement(name, version, *postInstall);
      return statement ? signatureOf(*statement) : std::nullopt;
    });
  }
}

std::optional<Signer::Hashed> Signer::hashOf(const std::filesystem::path& filesDir, const std::string& path) const {
  auto file = FindServedFile(filesDir, httplib::detail::decode_url(path.substr(0, path.find('?')), false));
  if (!file) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    auto known = hashed_.find(path);
    if (known != hashed_.end() && known->second.etag == file->etag) return known->second;
  }
  utils::Sha256 digest;
  std::uint64_t size = 0;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = base::ReadSome(file->fd.get(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    digest.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  Hashed hashed{file->etag, digest.Hex(), size};
  std::lock_guard lock(mutex_);
  hashed_[path] = hashed;
  return hashed;
}

std::optional<std::string> Signer::signatureOf(const std::string& statement) const {
  auto signature = utils::SignStatement(keyPem_, statement);
  if (!signature) return std::nullopt;
  return *signature;
}

}  // namespace morva::devserver
