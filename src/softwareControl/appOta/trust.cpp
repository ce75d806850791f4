#include "softwareControl/appOta/trust.hpp"

#include <expected>
#include <memory>
#include <mutex>

#include "file_do/init.hpp"
#include "file_do/status.hpp"

namespace morva::softwareControl {
namespace {

using Status = utils::DistributionKeysState::Status;

// One watcher for the process, on the keys file of the program directory in use. A new program
// directory (tests run many) gets a watcher of its own.
class KeysFollower {
 public:
  utils::DistributionKeysState Current() {
    const std::string path = file_do::Settings().Con.ProgramPath + std::string(utils::kDistributionKeysFile);
    std::lock_guard lock(mutex_);
    if (!watcher_ || path != path_) {
      path_ = path;
      watcher_ = std::make_unique<utils::DistributionKeysWatcher>(path);
    }
    return watcher_->Current();
  }

 private:
  std::mutex mutex_;
  std::string path_;  // guarded by mutex_
  std::unique_ptr<utils::DistributionKeysWatcher> watcher_;
};

// A signature member's text; none when the record lacks it or it is not a text.
std::optional<std::string_view> viewOf(const std::expected<std::string, utils::MemberFault>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::string quoted(std::string_view member) { return "\"" + std::string(member) + "\""; }

// Each part of a statement is one line of it.
std::optional<std::string> lineEndIn(const SignedRecord& signedRecord) {
  auto holdsLineEnd = [](const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; };
  if (holdsLineEnd(signedRecord.name)) return quoted("name") + " holds a line end";
  if (holdsLineEnd(signedRecord.version)) return quoted("version") + " holds a line end";
  for (const FileMembers& file : {kPackageFile, kInstallScript}) {
    auto path = utils::TextMember(signedRecord.record, file.path);
    if (path && holdsLineEnd(*path)) return quoted(file.path) + " holds a line end";
  }
  return std::nullopt;
}

// "postInstall" is a root command line as well: it runs only with a signature of its own.
std::optional<std::string> postInstallRefusal(const utils::DistributionKeys& keys, const SignedRecord& signedRecord) {
  auto member = signedRecord.record.find("postInstall");
  if (member == signedRecord.record.end()) return std::nullopt;
  if (!member->is_string()) return quoted("postInstall") + " is not a text";
  auto statement =
      utils::PostInstallStatement(signedRecord.name, signedRecord.version, member->get_ref<const std::string&>());
  if (!statement) return quoted("postInstall") + " holds a line end";
  const auto signature = utils::TextMember(signedRecord.record, "postsig");
  auto verified = utils::Verify(keys, *statement, viewOf(signature));
  if (!verified) return quoted("postsig") + ": " + std::string(utils::Describe(verified.error()));
  return std::nullopt;
}

}  // namespace

utils::DistributionKeysState CurrentDistributionKeys() {
  static KeysFollower follower;
  utils::DistributionKeysState keys = follower.Current();
  file_do::Status().SigningKeys(SigningKeysText(keys));
  return keys;
}

std::vector<std::string> SigningKeysText(const utils::DistributionKeysState& keys) {
  switch (keys.status) {
    case Status::NotInForce: return {};
    case Status::InForce: return keys.keys->Kinds();
    case Status::Unusable: return {"unusable, every package is refused: " + keys.problem};
  }
  return {};
}

std::optional<std::string> RefusalBeforeFetch(const utils::DistributionKeysState& keys,
                                              const SignedRecord& signedRecord) {
  switch (keys.status) {
    case Status::NotInForce: return std::nullopt;
    case Status::Unusable: return "the distribution keys cannot be used: " + keys.problem;
    case Status::InForce: break;
  }
  if (auto lineEnd = lineEndIn(signedRecord)) return lineEnd;
  return postInstallRefusal(*keys.keys, signedRecord);
}

std::optional<std::string> FileSignatureRefusal(const utils::DistributionKeysState& keys,
                                                const SignedRecord& signedRecord, const FileMembers& file,
                                                const std::string& sha256Hex) {
  if (keys.status != Status::InForce) return std::nullopt;
  auto path = utils::TextMember(signedRecord.record, file.path);
  auto statement = utils::PackageStatement(signedRecord.name, signedRecord.version, path.value_or(""), sha256Hex);
  if (!statement) return quoted(file.signature) + ": " + statement.error();
  const auto signature = utils::TextMember(signedRecord.record, file.signature);
  auto verified = utils::Verify(*keys.keys, *statement, viewOf(signature));
  if (!verified) return quoted(file.signature) + ": " + std::string(utils::Describe(verified.error()));
  return std::nullopt;
}

}  // namespace morva::softwareControl
