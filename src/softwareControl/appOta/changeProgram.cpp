#include "softwareControl/appOta/changeProgram.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "file_do/downFile.hpp"
#include "file_do/downloadDir.hpp"
#include "file_do/init.hpp"
#include "file_do/partFile.hpp"
#include "file_do/status.hpp"
#include "log/log.hpp"
#include "softwareControl/Commond.hpp"
#include "softwareControl/appOta/report.hpp"
#include "softwareControl/appOta/rollback.hpp"
#include "softwareControl/appOta/selfUpgrade.hpp"
#include "softwareControl/appOta/trust.hpp"
#include "softwareControl/appOta/version.hpp"
#include "softwareControl/monitorProgram/fileName.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "utils/clocks.hpp"
#include "utils/cryptoUtil.hpp"

namespace morva::softwareControl {
namespace {

// A record that cannot be processed; the record safety net logs it.
class RecordFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string requiredText(const utils::Json& object, const std::string& key, const std::string& what) {
  auto text = utils::TextMember(object, key);
  if (!text) throw RecordFault(what + ": \"" + key + "\" is missing or not a text");
  return std::move(*text);
}

// An optional member that must be a text when it is there.
std::optional<std::string> optionalText(const utils::Json& object, const std::string& key) {
  auto text = utils::TextMember(object, key);
  if (text) return std::move(*text);
  if (text.error() == utils::MemberFault::WrongType) throw RecordFault("package record: \"" + key + "\" is not a text");
  return std::nullopt;
}

// The longest "name" or "version" a record may hold: each goes into the state file, the list file
// and every report of the package.
constexpr std::size_t kLongestMember = 256;

// How a text too long for the log begins: its first bytes, not cutting a UTF-8 sequence (the
// safety net escapes what it logs).
std::string beginningOf(std::string_view text, std::size_t bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + std::max<std::size_t>(base::Utf8SequenceLength(text.substr(end)), 1);
    if (next > bytes) break;
    end = next;
  }
  return std::string(text.substr(0, end)) + "…";
}

// "name" and "version": required texts of at most kLongestMember bytes.
std::string boundedText(const utils::Json& record, const std::string& key) {
  std::string text = requiredText(record, key, "package record");
  if (text.size() > kLongestMember)
    throw RecordFault("package record: \"" + key + "\" is " + std::to_string(text.size()) + " bytes long, more than " +
                      std::to_string(kLongestMember) + ": " + beginningOf(text, 32));
  return text;
}

// The shell word for a path: single-quoted, so that no character of it can change what runs.
std::string quotedWord(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// One package record on its way through the procedure.
struct PackageJob {
  const utils::Json& record;
  RecordOutcome& outcome;  // what the poll loop learns, also when a fault ends the record
  DistributionPass& pass;
  // conf/programs.json as the record began, the pass's; none when it holds no JSON object. The
  // record's own change is `listTakesRecord`, so that a record that fails leaves the pass's list
  // as its file is.
  const std::optional<utils::JsonMap>& list;
  bool listTakesRecord = false;  // what the record writes holds the record as its package's entry
  std::string name{};
  std::string version{};
  std::string frawork{};         // the terminal's platform, which a record signature binds
  bool isRecorded = false;       // conf/programs.json already holds the package
  bool isAgent = false;          // the package is this agent itself
  utils::JsonMap report{};       // the install report, filled in as the steps go
  DistributionKeysState keys{};  // the keys file at the last signature check
  bool signaturesAsked = false;  // the keys file asked for signatures at a check of this record
  SignedFacts signedFacts{};     // what the signatures vouched for at the last check
  // The downloads that matched their digests: their sidecars keep them for the record's next try
  // until the install runs.
  std::vector<std::string> matchedFiles{};

  SignedRecord signedRecord() const { return {record, name, version, frawork}; }
  bool keysInForce() const { return keys.status == DistributionKeysState::Status::InForce; }
};

struct Verification {
  std::optional<file_do::SizeStop> sizeStop;   // the download was refused or stopped for its size
  bool matched = false;                        // both digests, where the record names a SHA-256
  bool sha256Failed = false;                   // the MD5 matched, the SHA-256 did not
  std::string computed, expected;              // MD5
  std::string computedSha256, expectedSha256;  // computed when taken; expected when the record names one
  std::string localFile;
};

// The two files of a record; the package file's failures are reported with result 2.
enum class Stage { PackageFile, InstallScript };

// Every end of an install, and the start of the agent's own, goes through here: the state file's
// install history first, since the report's answer may end the record, then the report.
void finishInstall(PackageJob& job, const InstallResult& result) {
  if (result.code) job.report["result"] = *result.code;
  file_do::Status().InstallDone(job.name, job.version, std::chrono::system_clock::now(), result.stateText,
                                [&job](const std::string& name) { return job.list && job.list->contains(name); });
  reportUpSuccessApp(job.report);
}

// The package file's failures are reported with result 2, the install script's without a result.
InstallResult failedAt(Stage stage, std::string_view stateText) {
  return {stage == Stage::PackageFile ? std::optional<int>(2) : std::nullopt, stateText};
}

// A download path is appended to the server's address, so it must begin with "/": anything else
// ("@other.host/x", ":8081/x") would make the address name another host or port. A NUL byte would
// cut the address there, so that another file than the one named is fetched.
void checkDownloadPath(const utils::Json& record, const std::string& pathKey) {
  auto path = utils::TextMember(record, pathKey);
  if (path && !path->starts_with('/'))
    throw RecordFault("package record: \"" + pathKey + "\" does not begin with \"/\": " + *path);
  if (path && path->find('\0') != std::string::npos)
    throw RecordFault("package record: \"" + pathKey + "\" holds a NUL byte: " + *path);
}

// A busy server's longest wish of the record counts.
void noteRetryAfter(RecordOutcome& outcome, std::optional<std::chrono::seconds> retryAfter) {
  if (retryAfter && (!outcome.retryAfter || *retryAfter > *outcome.retryAfter)) outcome.retryAfter = retryAfter;
}

// Downloads the file that `file.path` names into the download directory and compares its MD5, and
// its SHA-256 when the record names one, with the record's (with keys in force it always does). A
// size that a signature names bounds the download besides the settings' own bounds.
Verification downloadAndCompareDigests(PackageJob& job, const FileMembers& file,
                                       std::optional<std::uint64_t> signedSize) {
  const utils::Json& record = job.record;
  std::string path = requiredText(record, file.path, "package record");
  checkDownloadPath(record, file.path);
  Verification v;
  v.localFile = downloadFileFor(file_do::Settings().DownloadPath, path);
  const std::optional<std::string> sha256 = optionalText(record, file.sha256);
  const bool takeSha256 = sha256.has_value() || job.keysInForce();
  // A partial file is resumed only towards the digests it was started for; a missing MD5 is the
  // record's fault, raised below as before.
  auto options = file_do::AgentDownloadOptions(
      {.md5 = utils::TextMember(record, file.md5).value_or(""), .sha256 = sha256.value_or("")});
  options.takeSha256 = takeSha256;
  options.bounds.signedSize = signedSize;
  auto downloaded = file_do::DownFile(v.localFile, file_do::Live().ServerAddress.Get() + path, options);
  if (downloaded) noteRetryAfter(job.outcome, downloaded->retryAfter);
  if (downloaded && downloaded->sizeStop) {
    v.sizeStop = downloaded->sizeStop;
    return v;
  }
  // Without a complete download, the digests are those of whatever the file holds: an earlier file
  // of that name, or nothing.
  utils::DigestsHex digests =
      downloaded && downloaded->complete
          ? utils::DigestsHex{downloaded->md5, downloaded->sha256}
          : file_do::DigestsOfEarlierDownload(v.localFile, takeSha256).value_or(utils::DigestsHex{});
  v.computed = std::move(digests.md5);
  v.computedSha256 = std::move(digests.sha256);
  v.expected = requiredText(record, file.md5, "package record");
  v.expectedSha256 = sha256.value_or("");
  // MD5 first: the SHA-256 counts only once the MD5 matched.
  const bool md5Matched = v.expected == v.computed;
  v.sha256Failed = md5Matched && sha256 && *sha256 != v.computedSha256;
  v.matched = md5Matched && !v.sha256Failed;
  return v;
}

// The fixed integrity message's digests: the MD5 pair, then the SHA-256 pair when that one failed.
std::string mismatchText(const Verification& v) {
  std::string text = v.computed + "-" + base::EscapeForLog(v.expected);
  if (v.sha256Failed) text += " " + v.computedSha256 + "-" + base::EscapeForLog(v.expectedSha256);
  return text;
}

// A file that is not the one the record names: the fixed message, and the report.
void reportMismatch(PackageJob& job, Stage stage, const Verification& v) {
  log::Info((stage == Stage::PackageFile ? "文件完整性校验未通过！" : "脚本完整性校验未通过！") + mismatchText(v));
  finishInstall(job, failedAt(stage, file_do::install_result::kDigestMismatch));
}

// A download refused or stopped for its size takes the mismatch path of its file, without the
// integrity message: the download's own Error entry said why.
void reportSizeStop(PackageJob& job, Stage stage, const file_do::SizeStop& stop) {
  finishInstall(
      job, failedAt(stage, stop.kind == file_do::SizeStop::Kind::NoRoom ? file_do::install_result::kNoRoomForDownload
                                                                        : file_do::install_result::kDownloadTooLarge));
}

// A record whose signatures do not pass is reported as for a mismatch of its package file (nothing
// of it ran), without the integrity message: one Error entry says which signature failed and why.
void reportRefusal(PackageJob& job, const std::string& why) {
  log::Error("package " + base::EscapeForLog(job.name) + " " + base::EscapeForLog(job.version) +
             " refused: " + base::EscapeForLog(why));
  const bool unusable = job.keys.status == DistributionKeysState::Status::Unusable;
  finishInstall(job, failedAt(Stage::PackageFile, unusable ? file_do::install_result::kKeysUnusable
                                                           : file_do::install_result::kSignatureRefused));
}

// A signed expiry that cannot be judged, since the clock is known to be wrong, is said once a record.
void warnOfUncheckedNotAfter(const PackageJob& job, const SignedFacts& facts) {
  if (!facts.notAfterUnchecked || job.signedFacts.notAfterUnchecked) return;
  const auto built = std::chrono::system_clock::time_point(std::chrono::seconds(utils::BuildTime()));
  log::Warn("package " + base::EscapeForLog(job.name) + " " + base::EscapeForLog(job.version) + ": its \"notAfter\" " +
            base::EscapeForLog(*facts.notAfterUnchecked) + " is not checked: the clock reads " +
            utils::UtcText(std::chrono::system_clock::now()) + ", before this agent was built (" +
            utils::UtcText(built) + ")");
}

// Checks the record's signatures with the keys file as it is now: before anything is fetched, and
// again before the script runs, so that a key removed meanwhile no longer passes the record. A keys
// file that goes away between the two refuses the record rather than let it run unchecked. Whether
// the record may go on; a refusal is reported here.
bool signaturesPass(PackageJob& job) {
  const bool wereAsked = job.signaturesAsked;
  job.keys = CurrentDistributionKeys();
  job.signaturesAsked = wereAsked || job.keys.status != DistributionKeysState::Status::NotInForce;
  auto checked = CheckSignatures(job.keys, job.signedRecord(), CurrentSignaturePolicy());
  if (checked && wereAsked && job.keys.status == DistributionKeysState::Status::NotInForce)
    checked = std::unexpected("the distribution keys went away while the package was handled: " +
                              std::string(kDistributionKeysFile) + " does not exist");
  if (!checked) {
    reportRefusal(job, checked.error());
    return false;
  }
  warnOfUncheckedNotAfter(job, *checked);
  job.signedFacts = std::move(*checked);
  return true;
}

// Root downloads only where no other user can change what it fetched before it runs it
// (file_do/downloadDir.hpp). A refusal takes the package file's mismatch path; every record of the
// pass meets the same directory, so the pass hears of it once.
bool downloadDirectoryReady(PackageJob& job) {
  const std::string& dir = file_do::Settings().DownloadPath;
  auto problem = file_do::ReadyDownloadDirectory(dir);
  if (!problem) return true;
  if (!std::exchange(job.pass.downloadDirectoryRefused, true))
    log::Error("root does not download into " + base::EscapeForLog(dir) + ": " + base::EscapeForLog(*problem));
  finishInstall(job, failedAt(Stage::PackageFile, file_do::install_result::kDownloadDirectoryUnsafe));
  return false;
}

// Writes the list as the record began with the record's change. A list file that held no JSON
// object is left as it is: writing it back could only replace what an administrator may still
// repair with "null".
void saveList(PackageJob& job) {
  if (!job.list) return;
  utils::Json written(*job.list);
  if (job.listTakesRecord) written[job.name] = job.record;
  job.pass.programs.Save(written);
}

// With keys in force, checks the record's signatures over the digests and sizes it declares, then
// fetches package and install script and compares the bytes with those digests; the script's local
// file when everything passed. A refusal, a mismatch or a download stopped for its size is reported
// to the server here, and the script is not fetched after a package that failed.
std::optional<std::string> fetchVerified(PackageJob& job) {
  // Both paths are checked before anything is fetched, and a record that does not verify causes no
  // request at all.
  checkDownloadPath(job.record, kPackageFile.path);
  checkDownloadPath(job.record, kInstallScript.path);
  if (!signaturesPass(job)) return std::nullopt;
  if (!downloadDirectoryReady(job)) return std::nullopt;
  const std::tuple<Stage, const FileMembers&, std::optional<std::uint64_t>> files[] = {
      {Stage::PackageFile, kPackageFile, job.signedFacts.fileSize},
      {Stage::InstallScript, kInstallScript, job.signedFacts.scriptSize}};
  std::string script;
  for (const auto& [stage, members, signedSize] : files) {
    Verification v = downloadAndCompareDigests(job, members, signedSize);
    if (v.sizeStop) {
      reportSizeStop(job, stage, *v.sizeStop);
      return std::nullopt;
    }
    if (!v.matched) {
      reportMismatch(job, stage, v);
      return std::nullopt;
    }
    job.matchedFiles.push_back(v.localFile);
    script = std::move(v.localFile);
  }
  return script;
}

// The record's files are kept for its next try only until its install runs: after that a new try
// (a newer version, or the same one offered again) downloads them anew.
void endKeepingMatchedFiles(const PackageJob& job) {
  for (const auto& file : job.matchedFiles) file_do::RemovePartRecord(file);
}

// Runs the install script and reports its outcome; whether it succeeded.
bool runInstallScript(PackageJob& job, const std::string& script) {
  auto ran = Command(quotedWord(script));
  const bool succeeded = ran.has_value();
  if (!succeeded)
    log::Error((job.isRecorded ? std::string() : base::EscapeForLog(job.name)) +
               "运行安装脚本的错误信息: " + base::EscapeForLog(ran.error()));
  finishInstall(job, succeeded ? InstallResult{1, file_do::install_result::kInstalled}
                               : InstallResult{0, file_do::install_result::kScriptFailed});
  return succeeded;
}

// Before the agent's own script: the kept package and the guard (appOta/rollback.hpp). Without room
// for them the upgrade is refused with result 0 before anything changes; whether it goes on.
bool guardSelfUpgrade(PackageJob& job, const std::string& digest) {
  const std::string packageFile =
      downloadFileFor(file_do::Settings().DownloadPath, requiredText(job.record, kPackageFile.path, "package record"));
  std::optional<utils::Json> entryBefore;
  if (job.isRecorded) entryBefore = job.list->at(job.name);
  const GuardedStart start = PrepareSelfUpgrade(
      {.name = job.name, .to = job.version, .digest = digest, .packageFile = packageFile, .entryBefore = entryBefore});
  if (start != GuardedStart::NoRoom) return true;
  finishInstall(job, {0, file_do::install_result::kNoRoomForRollback});
  return false;
}

struct InstallOutcome {
  bool verified = false;  // both digests matched and, with keys in force, every signature passed
  bool scriptSucceeded = false;
};

// What both kinds of package share once they are due: fetch and verify, the signatures checked
// once more with the keys of the moment, announce a self-upgrade, run the install script and report.
InstallOutcome install(PackageJob& job) {
  const std::string digest = utils::TextMember(job.record, kPackageFile.md5).value_or("");
  if (job.isAgent && SelfUpgradeRemembered(job.version, digest)) return {};
  auto script = fetchVerified(job);
  if (!script || !signaturesPass(job)) return {};
  // A self-upgrade refused for room keeps its downloads for the try once there is room.
  if (job.isAgent && !guardSelfUpgrade(job, digest)) return {};
  endKeepingMatchedFiles(job);
  if (!job.isRecorded) log::Info("运行升级脚本！");
  if (job.isAgent)
    AnnounceSelfUpgrade({.finishInstall = [&](const InstallResult& result) { finishInstall(job, result); },
                         .recordList = [&] { saveList(job); }});
  const bool succeeded = runInstallScript(job, *script);
  if (job.isAgent) SelfUpgradeScriptEnded(succeeded);
  return {true, succeeded};
}

// Without a keys file the command runs after whatever came before, a mismatch or a refused download
// directory included (the command is the server's, not a file of that directory). Where the keys
// file asked for signatures at a check of the record, only for a record that passed every check:
// its signature was checked before anything was fetched, and a record refused or not the one
// signed runs nothing.
void runPostInstall(const PackageJob& job, const InstallOutcome& outcome) {
  if (!job.record.contains("postInstall")) return;
  if (job.signaturesAsked && !outcome.verified) return;
  const utils::Json& postInstall = job.record.at("postInstall");
  if (!postInstall.is_string()) throw RecordFault("package record: \"postInstall\" is not a text");
  (void)Command(postInstall.get<std::string>());
}

void knownPackage(PackageJob& job) {
  log::Info(base::EscapeForLog(job.name) + "：已找到之前更新的痕迹！");
  const utils::Json& stored = job.list->at(job.name);
  if (!stored.is_object()) throw RecordFault("conf/programs.json: the entry of " + job.name + " is not an object");
  std::string storedVersion = requiredText(stored, "version", "conf/programs.json entry " + job.name);
  const int isProgramUPInt = checkClientVersion(storedVersion, job.version);
  if (job.isAgent && !RecordedAgentUpgradeDue(isProgramUPInt, job.version)) return;
  if (isProgramUPInt < 1) {
    log::Info(base::EscapeForLog(job.name) + "--,--" + base::EscapeForLog(job.version) + ":待更新包早于当前包！-" +
              base::EscapeForLog(storedVersion));
    return;
  }
  log::Info(base::EscapeForLog(job.name) + ":版本不一致,下载最新版的补丁！");
  job.listTakesRecord = true;
  InstallOutcome outcome = install(job);
  if (outcome.verified) saveList(job);
  runPostInstall(job, outcome);
}

void newPackage(PackageJob& job) {
  log::Info(base::EscapeForLog(job.name) + ":此软件为新增,下载最新版的补丁");
  if (job.isAgent && !NewAgentUpgradeDue(job.version)) {
    saveList(job);
    return;
  }
  if (!job.list) throw RecordFault("conf/programs.json does not hold a JSON object: cannot add " + job.name);
  job.listTakesRecord = true;
  InstallOutcome outcome = install(job);
  if (outcome.verified && outcome.scriptSucceeded) saveList(job);
}

// The job for a record: the list first (a list that cannot be read ends every record), then the
// record's name and version, refused before anything is done for a record whose texts would swell
// every file and report of it, then the report's fixed members.
PackageJob openJob(const utils::Json& record, RecordOutcome& outcome, DistributionPass& pass) {
  const std::optional<utils::JsonMap>& list = pass.programs.Current();
  if (!record.is_object()) throw RecordFault("package record is not a JSON object: " + utils::ValueText(record));
  PackageJob job{.record = record, .outcome = outcome, .pass = pass, .list = list};
  job.name = boundedText(record, "name");
  job.version = boundedText(record, "version");
  job.report["uniqueCode"] = GetUniqIdentify();
  const auto& settings = file_do::Settings();
  job.report["sName"] = job.name;
  job.report["sVersion"] = job.version;
  job.report["tVersion"] = settings.Con.Version;
  job.frawork = file_do::Live().Frawork.Get();
  job.report["remark"] = job.frawork;
  job.isRecorded = job.list && job.list->contains(job.name);
  job.isAgent = IsAgentPackage(job.name, job.isRecorded);
  return job;
}

void changeProgramUnguarded(const utils::Json& record, RecordOutcome& outcome, DistributionPass& pass) {
  PackageJob job = openJob(record, outcome, pass);
  if (job.isRecorded) {
    knownPackage(job);
  } else {
    newPackage(job);
  }
}

}  // namespace

RecordOutcome changeProgram(const utils::Json& record, DistributionPass& pass) {
  RecordOutcome outcome;
  try {
    changeProgramUnguarded(record, outcome, pass);
  } catch (const std::exception& e) {
    log::Error(std::string("服务端获取软件分发版本接口异常信息: \n ") + base::EscapeForLog(e.what()));
  } catch (...) {
    log::Error("服务端获取软件分发版本接口异常信息: \n unknown failure");
  }
  return outcome;
}

}  // namespace morva::softwareControl
