#include "softwareControl/appOta/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>

#include <fmt/format.h>

#include "base/fdIo.hpp"
#include "base/uniqueFd.hpp"
#include "file_do/init.hpp"
#include "file_do/status.hpp"
#include "log/log.hpp"
#include "utils/stringUtil.hpp"

namespace morva::softwareControl {
namespace {

using KeysStatus = DistributionKeysState::Status;

// One watcher for the process, on the keys file of the program directory in use. A new program
// directory (tests run many) gets a watcher of its own.
class KeysFollower {
 public:
  DistributionKeysState Current() {
    const std::string path = file_do::Settings().Con.ProgramPath + std::string(kDistributionKeysFile);
    std::lock_guard lock(mutex_);
    if (!watcher_ || path != path_) {
      path_ = path;
      watcher_ = std::make_unique<DistributionKeysWatcher>(path);
    }
    return watcher_->Current();
  }

  // The next look is a first look again, whatever the program directory.
  void Reset() {
    std::lock_guard lock(mutex_);
    watcher_.reset();
    path_.clear();
  }

 private:
  std::mutex mutex_;
  std::string path_;                                  // guarded by mutex_
  std::unique_ptr<DistributionKeysWatcher> watcher_;  // guarded by mutex_
};

// The one follower of the process, which ResetDistributionKeysForTest reaches as well.
KeysFollower& processFollower() {
  static KeysFollower follower;
  return follower;
}

// ---- the watcher's log texts

std::string problemOf(const utils::DistributionKeys& keys) {
  std::string out = "no usable key";
  for (std::size_t i = 0; i < keys.Skipped().size(); ++i) out += (i == 0 ? " (" : "; ") + keys.Skipped()[i];
  if (!keys.Skipped().empty()) out += ")";
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

// ---- the record's signatures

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

DistributionKeysWatcher::DistributionKeysWatcher(std::filesystem::path file) : file_(std::move(file)) {}

DistributionKeysState DistributionKeysWatcher::Current() {
  std::lock_guard lock(mutex_);
  struct stat st {};
  if (::stat(file_.c_str(), &st) == 0) {
    if (!seen_ || *seen_ != base::FileIdentity::Of(st)) settle(read());
  } else if (errno == ENOENT) {
    seen_.reset();
    settle({});
  } else {
    // Whether the file is there cannot be told: refuse rather than take packages unsigned.
    seen_.reset();
    settle(unusable(utils::PathError("stat", file_.string(), errno)));
  }
  return state_;
}

DistributionKeysState DistributionKeysWatcher::unusable(std::string problem) {
  return {KeysStatus::Unusable, nullptr, std::move(problem)};
}

// The file's keys, and its identity as it was opened, taken before its bytes are read: a writer
// that goes on after that changes it, so the next look reads the file again. A file that cannot be
// read leaves no identity, so that the next look tries again.
DistributionKeysState DistributionKeysWatcher::read() {
  const std::string path = file_.string();
  base::UniqueFd file(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return unusable(utils::PathError("read", path, errno));
  if (S_ISDIR(st.st_mode)) return unusable(utils::PathError("read", path, EISDIR));
  // Whoever may write the file may add a key of their own and have their scripts run as root.
  if ((st.st_mode & S_IWOTH) != 0) return unusable(path + ": every user may write it");
  auto content = base::ReadAll(file.get());
  if (!content) return unusable(utils::PathError("read", path, content.error()));
  seen_ = base::FileIdentity::Of(st);
  auto keys = std::make_shared<const utils::DistributionKeys>(utils::DistributionKeys::FromPem(*content));
  if (!keys->Usable()) {
    std::string problem = path + ": " + problemOf(*keys);
    return {KeysStatus::Unusable, std::move(keys), std::move(problem)};
  }
  return {KeysStatus::InForce, std::move(keys), {}};
}

// Takes the state of this look and logs it when it differs from the last one. The first look logs
// only keys in force or a file that refuses everything: a terminal without the file logs as it
// always did.
void DistributionKeysWatcher::settle(DistributionKeysState next) {
  const bool first = !looked_;
  looked_ = true;
  const bool same =
      !first && next.status == state_.status && next.problem == state_.problem && next.keys == state_.keys;
  state_ = std::move(next);
  if (same) return;
  const std::string path = file_.string();
  switch (state_.status) {
    case KeysStatus::NotInForce:
      if (!first) log::Warn(fmt::format("package signatures are no longer required: {} does not exist", path));
      break;
    case KeysStatus::Unusable: log::Error("every package is refused: " + state_.problem); break;
    case KeysStatus::InForce:
      for (const auto& skipped : state_.keys->Skipped()) log::Warn(fmt::format("{}: skipped {}", path, skipped));
      log::Info(fmt::format("package signatures are required: {} key(s) from {} ({})", state_.keys->Count(), path,
                            joined(state_.keys->Kinds())));
      break;
  }
}

DistributionKeysState CurrentDistributionKeys() {
  DistributionKeysState keys = processFollower().Current();
  file_do::Status().SigningKeys(SigningKeysText(keys));
  return keys;
}

void ResetDistributionKeysForTest() { processFollower().Reset(); }

std::vector<std::string> SigningKeysText(const DistributionKeysState& keys) {
  switch (keys.status) {
    case KeysStatus::NotInForce: return {};
    case KeysStatus::InForce: return keys.keys->Kinds();
    case KeysStatus::Unusable: return {"unusable, every package is refused: " + keys.problem};
  }
  return {};
}

std::optional<std::string> RefusalBeforeFetch(const DistributionKeysState& keys, const SignedRecord& signedRecord) {
  switch (keys.status) {
    case KeysStatus::NotInForce: return std::nullopt;
    case KeysStatus::Unusable: return "the distribution keys cannot be used: " + keys.problem;
    case KeysStatus::InForce: break;
  }
  if (auto lineEnd = lineEndIn(signedRecord)) return lineEnd;
  return postInstallRefusal(*keys.keys, signedRecord);
}

std::optional<std::string> FileSignatureRefusal(const DistributionKeysState& keys, const SignedRecord& signedRecord,
                                                const FileMembers& file, const std::string& sha256Hex) {
  if (keys.status != KeysStatus::InForce) return std::nullopt;
  auto path = utils::TextMember(signedRecord.record, file.path);
  auto statement = utils::PackageStatement(signedRecord.name, signedRecord.version, path.value_or(""), sha256Hex);
  if (!statement) return quoted(file.signature) + ": " + statement.error();
  const auto signature = utils::TextMember(signedRecord.record, file.signature);
  auto verified = utils::Verify(*keys.keys, *statement, viewOf(signature));
  if (!verified) return quoted(file.signature) + ": " + std::string(utils::Describe(verified.error()));
  return std::nullopt;
}

}  // namespace morva::softwareControl
