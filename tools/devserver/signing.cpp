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

// The members of a record for one of its files: where it lies, its digest and its signature.
struct SignedFile {
  const char* path;
  const char* sha256;
  const char* signature;
};
constexpr SignedFile kSignedFiles[] = {{"downloadPath", "filesha256", "filesig"},
                                       {"installShellPath", "scriptsha256", "scriptsig"}};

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

std::expected<Signer, std::string> Signer::FromFile(const std::filesystem::path& keyFile) {
  std::ifstream in(keyFile, std::ios::binary);
  if (!in) return std::unexpected("cannot read the signing key " + keyFile.string());
  std::ostringstream text;
  text << in.rdbuf();
  Signer signer(text.str());
  // A key that cannot sign would leave every record unsigned without a word: say so at start.
  if (auto probe = utils::SignStatement(signer.keyPem_, "probe"); !probe)
    return std::unexpected(keyFile.string() + ": " + probe.error());
  return signer;
}

Json Signer::Signed(Json list, const std::filesystem::path& filesDir) const {
  Json* records = &list;
  if (list.is_object() && list.contains("json") && list["json"].is_object()) records = &list["json"];
  if (!records->is_object()) return list;
  for (auto& [key, record] : records->items())
    if (record.is_object()) signRecord(record, filesDir);
  return list;
}

void Signer::signRecord(Json& record, const std::filesystem::path& filesDir) const {
  const auto name = textOf(record, "name");
  const auto version = textOf(record, "version");
  if (!name || !version) return;
  for (const SignedFile& file : kSignedFiles) {
    const auto path = textOf(record, file.path);
    if (!path) continue;
    fill(record, file.sha256, [&] { return sha256Of(filesDir, *path); });
    // The signature is over the file's own digest, not over a forged one the scenario may name.
    fill(record, file.signature, [&]() -> std::optional<std::string> {
      auto sha256 = sha256Of(filesDir, *path);
      if (!sha256) return std::nullopt;
      auto statement = utils::PackageStatement(*name, *version, *path, *sha256);
      return statement ? signatureOf(*statement) : std::nullopt;
    });
  }
  if (const auto postInstall = textOf(record, "postInstall")) {
    fill(record, "postsig", [&]() -> std::optional<std::string> {
      auto statement = utils::PostInstallStatement(*name, *version, *postInstall);
      return statement ? signatureOf(*statement) : std::nullopt;
    });
  }
}

std::optional<std::string> Signer::sha256Of(const std::filesystem::path& filesDir, const std::string& path) const {
  auto file = FindServedFile(filesDir, httplib::detail::decode_url(path.substr(0, path.find('?')), false));
  if (!file) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    auto known = hashed_.find(path);
    if (known != hashed_.end() && known->second.first == file->etag) return known->second.second;
  }
  utils::Sha256 digest;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = base::ReadSome(file->fd.get(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    digest.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  std::string hex = digest.Hex();
  std::lock_guard lock(mutex_);
  hashed_[path] = {file->etag, hex};
  return hex;
}

std::optional<std::string> Signer::signatureOf(const std::string& statement) const {
  auto signature = utils::SignStatement(keyPem_, statement);
  if (!signature) return std::nullopt;
  return *signature;
}

}  // namespace morva::devserver
