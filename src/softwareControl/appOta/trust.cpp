#include "softwareControl/appOta/trust.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <expected>

#include <fmt/format.h>

#include "base/fdIo.hpp"
#include "base/utf8.hpp"
#include "file_do/init.hpp"
#include "file_do/status.hpp"
#include "log/log.hpp"
#include "utils/clocks.hpp"
#include "utils/stringUtil.hpp"

namespace morva::softwareControl {
namespace {

using KeysStatus = DistributionKeysState::Status;

// One watcher for the process, on the keys file of the program directory in use. A new program
// directory or a change of requireSignatures (tests run many) gets a watcher of its own.
class KeysFollower {
 public:
  DistributionKeysState Current() {
    const auto& con = file_do::Settings().Con;
    const std::string path = con.ProgramPath + std::string(kDistributionKeysFile);
    const bool required = file_do::RequireSignaturesOf(con.RequireSignatures);
    std::lock_guard lock(mutex_);
    if (!watcher_ || path != path_ || required != required_) {
      path_ = path;
      required_ = required;
      watcher_ = std::make_unique<DistributionKeysWatcher>(path, required);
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
  bool required_ = false;                             // guarded by mutex_
  std::unique_ptr<DistributionKeysWatcher> watcher_;  // guarded by mutex_
};

// The one follower of the process, which ResetDistributionKeysForTest reaches as well.
KeysFollower& processFollower() {
  static KeysFollower follower;
  return follower;
}

// ---- the watcher's log texts

std::string problemOf(const utils::DistributionKeys& keys) {
  if (keys.RefusedWhole()) return *keys.RefusedWhole();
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

// Why root must not take keys from what the walk opened: only a regular file of root's that no one
// else may write, since whoever may write it may add a key of their own and have their scripts run
// as root.
std::optional<std::string> fileProblem(const struct stat& st, const std::string& path) {
  if (S_ISDIR(st.st_mode)) return utils::PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (auto owner = file_do::OwnerProblem(st, path)) return owner;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("{} may be written by group or others (mode {}); chmod go-w it", path,
                       file_do::ModeText(st.st_mode));
  return std::nullopt;
}

// ---- the record's signatures

std::string quoted(std::string_view member) { return "\"" + std::string(member) + "\""; }

// A signature member's text; none when the record lacks it or it is not a text.
std::optional<std::string_view> signatureOf(const utils::Json& record, const char* member) {
  auto found = record.find(member);
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

std::expected<void, std::string> verified(const utils::DistributionKeys& keys, const std::string& statement,
                                          const utils::Json& record, const char* member) {
  auto checked = utils::Verify(keys, statement, signatureOf(record, member));
  if (!checked) return std::unexpected(quoted(member) + ": " + std::string(utils::Describe(checked.error())));
  return {};
}

// What every statement takes from the record: its name, its version and both paths as lines, and
// both files' SHA-256, which the bytes received must then match.
struct StatementMembers {
  std::string downloadPath, installShellPath, fileSha256, scriptSha256;
};

// One file's path and SHA-256 as statement parts. The digest is what the signature vouches for
// before anything is fetched, so it must be there.
std::expected<void, std::string> fileParts(const utils::Json& record, const FileMembers& file, std::string& path,
                                           std::string& sha256) {
  auto pathText = utils::TextMember(record, file.path);
  if (!pathText) return std::unexpected(quoted(file.path) + " is missing or not a text");
  if (auto problem = utils::StatementPartProblem(*pathText))
    return std::unexpected(quoted(file.path) + " " + std::string(*problem));
  auto digest = utils::TextMember(record, file.sha256);
  if (!digest || !utils::IsSha256Hex(*digest))
    return std::unexpected(quoted(file.sha256) + " is missing or not 64 lower-case hexadecimal characters");
  path = std::move(*pathText);
  sha256 = std::move(*digest);
  return {};
}

std::expected<StatementMembers, std::string> statementMembers(const SignedRecord& r) {
  for (auto [member, text] : {std::pair{"name", &r.name}, {"version", &r.version}})
    if (auto problem = utils::StatementPartProblem(*text))
      return std::unexpected(quoted(member) + " " + std::string(*problem));
  StatementMembers out;
  if (auto parts = fileParts(r.record, kPackageFile, out.downloadPath, out.fileSha256); !parts)
    return std::unexpected(parts.error());
  if (auto parts = fileParts(r.record, kInstallScript, out.installShellPath, out.scriptSha256); !parts)
    return std::unexpected(parts.error());
  return out;
}

// A size member of the record statement: a whole number of bytes. The record's numbers are
// doubles, so only those up to 2^53 are whole numbers for certain.
std::expected<std::uint64_t, std::string> sizeMember(const utils::Json& record, const char* member) {
  constexpr double kLargestExact = 9007199254740992.0;  // 2^53
  auto number = utils::NumberMember(record, member);
  if (number && *number >= 0 && *number <= kLargestExact && std::floor(*number) == *number)
    return static_cast<std::uint64_t>(*number);
  return std::unexpected(quoted(member) + " is missing or not a whole number of bytes");
}

// An optional text member of the record statement; a present one that is not a text is refused.
std::expected<std::optional<std::string>, std::string> optionalTextMember(const utils::Json& record,
                                                                          const char* member) {
  auto text = utils::TextMember(record, member);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error() == utils::MemberFault::WrongType) return std::unexpected(quoted(member) + " is not a text");
  return std::optional<std::string>();
}

// The signed "notAfter": past it the record is refused, unless the clock is known to be wrong.
std::expected<SignedFacts, std::string> judgeNotAfter(SignedFacts facts, const std::optional<std::string>& notAfter,
                                                      const SignaturePolicy& policy) {
  if (!notAfter) return facts;
  auto until = utils::ParseUtcText(*notAfter);
  if (!until) return std::unexpected(quoted("notAfter") + " is not a time of the form 2025-01-31T00:00:00Z (UTC)");
  if (utils::ClockBeforeBuild(policy.now, policy.builtAt)) {
    facts.notAfterUnchecked = *notAfter;
  } else if (policy.now > *until) {
    return std::unexpected(quoted("recordsig") + ": it expired at " + *notAfter + " (\"notAfter\")");
  }
  return facts;
}

// The one signature of the whole record.
std::expected<SignedFacts, std::string> recordSignature(const utils::DistributionKeys& keys, const SignedRecord& r,
                                                        const StatementMembers& m, const SignaturePolicy& policy) {
  auto fileSize = sizeMember(r.record, kPackageFile.size);
  if (!fileSize) return std::unexpected(fileSize.error());
  auto scriptSize = sizeMember(r.record, kInstallScript.size);
  if (!scriptSize) return std::unexpected(scriptSize.error());
  auto postInstall = optionalTextMember(r.record, "postInstall");
  if (!postInstall) return std::unexpected(postInstall.error());
  auto notAfter = optionalTextMember(r.record, "notAfter");
  if (!notAfter) return std::unexpected(notAfter.error());
  auto statement = utils::RecordStatement({.name = r.name,
                                           .version = r.version,
                                           .frawork = r.frawork,
                                           .downloadPath = m.downloadPath,
                                           .fileSha256 = m.fileSha256,
                                           .fileSize = *fileSize,
                                           .installShellPath = m.installShellPath,
                                           .scriptSha256 = m.scriptSha256,
                                           .scriptSize = *scriptSize,
                                           .postInstall = *postInstall,
                                           .notAfter = *notAfter});
  if (!statement) return std::unexpected(quoted("recordsig") + ": " + statement.error());
  if (auto passed = verified(keys, *statement, r.record, "recordsig"); !passed) return std::unexpected(passed.error());
  return judgeNotAfter({.fileSize = *fileSize, .scriptSize = *scriptSize, .notAfterUnchecked = {}}, *notAfter, policy);
}

// "postInstall" is a root command line as well: it runs only with a signature of its own.
std::expected<void, std::string> postInstallSignature(const utils::DistributionKeys& keys, const SignedRecord& r) {
  auto member = r.record.find("postInstall");
  if (member == r.record.end()) return {};
  if (!member->is_string()) return std::unexpected(quoted("postInstall") + " is not a text");
  auto statement = utils::PostInstallStatement(r.name, r.version, member->get_ref<const std::string&>());
  if (!statement) return std::unexpected(quoted("postsig") + ": " + statement.error());
  return verified(keys, *statement, r.record, "postsig");
}

// The older signatures, one for each file's statement and one for "postInstall".
std::expected<SignedFacts, std::string> fileSignatures(const utils::DistributionKeys& keys, const SignedRecord& r,
                                                       const StatementMembers& m) {
  const std::pair<const FileMembers&, std::pair<const std::string&, const std::string&>> files[] = {
      {kPackageFile, {m.downloadPath, m.fileSha256}}, {kInstallScript, {m.installShellPath, m.scriptSha256}}};
  for (const auto& [file, parts] : files) {
    auto statement = utils::PackageStatement(r.name, r.version, parts.first, parts.second);
    if (!statement) return std::unexpected(quoted(file.signature) + ": " + statement.error());
    if (auto passed = verified(keys, *statement, r.record, file.signature); !passed)
      return std::unexpected(passed.error());
  }
  if (auto passed = postInstallSignature(keys, r); !passed) return std::unexpected(passed.error());
  return SignedFacts{};
}

}  // namespace

DistributionKeysWatcher::DistributionKeysWatcher(std::filesystem::path file, bool required)
    : file_(std::move(file)), required_(required) {}

DistributionKeysState DistributionKeysWatcher::Current() {
  std::lock_guard lock(mutex_);
  auto opened = file_do::WalkToFile(file_.string());
  if (!opened) {
    seen_.reset();
    if (!opened.error().missing) {
      settle(unusable(opened.error().why));
    } else if (required_) {
      settle(unusable(file_.string() + " does not exist, and conf/app.conf says requireSignatures = true"));
    } else {
      settle({});
    }
    return state_;
  }
  if (!seen_ || *seen_ != base::FileIdentity::Of(opened->st)) settle(read(*opened));
  return state_;
}

DistributionKeysState DistributionKeysWatcher::unusable(std::string problem) {
  return {KeysStatus::Unusable, nullptr, std::move(problem)};
}

// The keys of the file as it was opened, its identity taken before its bytes are read: a writer
// that goes on after that changes it, so the next look reads the file again. A file that is not
// taken leaves no identity, so that the next look judges it again.
DistributionKeysState DistributionKeysWatcher::read(const file_do::WalkedPath& opened) {
  const std::string path = file_.string();
  seen_.reset();
  // Reached through a link, the file at fault is the one it leads to.
  if (auto problem = fileProblem(opened.st, opened.followedLink ? opened.shown : path))
    return unusable(std::move(*problem));
  auto content = base::ReadAll(opened.fd.get());
  if (!content) return unusable(utils::PathError("read", path, content.error()));
  seen_ = base::FileIdentity::Of(opened.st);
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
    case KeysStatus::Unusable: log::Error("every package is refused: " + base::EscapeForLog(state_.problem)); break;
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

SignaturePolicy CurrentSignaturePolicy() {
  return {.forms = file_do::SignatureFormsOf(file_do::Settings().Con.SignatureForm),
          .now = std::chrono::system_clock::now(),
          .builtAt = utils::BuildTime()};
}

std::expected<SignedFacts, std::string> CheckSignatures(const DistributionKeysState& keys,
                                                        const SignedRecord& signedRecord,
                                                        const SignaturePolicy& policy) {
  switch (keys.status) {
    case KeysStatus::NotInForce: return SignedFacts{};
    case KeysStatus::Unusable: return std::unexpected("the distribution keys cannot be used: " + keys.problem);
    case KeysStatus::InForce: break;
  }
  auto members = statementMembers(signedRecord);
  if (!members) return std::unexpected(members.error());
  if (signedRecord.record.contains("recordsig")) return recordSignature(*keys.keys, signedRecord, *members, policy);
  if (policy.forms == file_do::SignatureForms::RecordOnly)
    return std::unexpected(quoted("recordsig") + ": missing (conf/app.conf says signatureForm = v2)");
  return fileSignatures(*keys.keys, signedRecord, *members);
}

}  // namespace morva::softwareControl
