#include "softwareControl/appOta/changeProgram.hpp"

#include <stdexcept>

#include "base/utf8.hpp"
#include "file_do/downFile.hpp"
#include "file_do/file.hpp"
#include "file_do/init.hpp"
#include "log/log.hpp"
#include "softwareControl/Commond.hpp"
#include "softwareControl/appOta/report.hpp"
#include "softwareControl/appOta/version.hpp"
#include "softwareControl/monitorProgram/fileName.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "utils/cryptoUtil.hpp"

namespace morva::softwareControl {
namespace {

// The name under which a package that is not yet recorded still counts as the agent itself.
constexpr const char* kAgentPackage = "telvaro-client";

// A record that cannot be processed; the record safety net logs it.
class RecordFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string programsFile() { return file_do::Settings().Con.ProgramPath + "conf/programs.json"; }

std::string requiredText(const utils::Json& object, const std::string& key, const std::string& what) {
  auto text = utils::TextMember(object, key);
  if (!text) throw RecordFault(what + ": \"" + key + "\" is missing or not a text");
  return std::move(*text);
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
  std::string name{};
  std::string version{};
  bool isRecorded = false;               // conf/programs.json already holds the package
  bool isAgent = false;                  // the package is this agent itself
  std::optional<utils::JsonMap> list{};  // conf/programs.json; none when it holds no JSON object
  utils::JsonMap report{};               // the install report, filled in as the steps go
};

struct Verification {
  bool matched = false;
  std::string computed, expected;
  std::string localFile;
};

// A download path is appended to the server's address, so it must begin with "/": anything else
// ("@other.host/x", ":8081/x") would make the address name another host or port.
void checkDownloadPath(const utils::Json& record, const std::string& pathKey) {
  auto path = utils::TextMember(record, pathKey);
  if (path && !path->starts_with('/'))
    throw RecordFault("package record: \"" + pathKey + "\" does not begin with \"/\": " + *path);
}

// A busy server's longest wish of the record counts.
void noteRetryAfter(RecordOutcome& outcome, std::optional<std::chrono::seconds> retryAfter) {
  if (retryAfter && (!outcome.retryAfter || *retryAfter > *outcome.retryAfter)) outcome.retryAfter = retryAfter;
}

// Downloads the file that `pathKey` names into the download directory and compares its MD5 with
// the record's `hashKey`.
Verification fetchAndVerify(PackageJob& job, const std::string& pathKey, const std::string& hashKey) {
  const utils::Json& record = job.record;
  std::string path = requiredText(record, pathKey, "package record");
  checkDownloadPath(record, pathKey);
  auto slash = path.rfind('/');
  Verification v;
  v.localFile = getFileName(file_do::Settings().DownloadPath + path.substr(slash));
  // A partial file is resumed only towards the digest it was started for; a missing digest is the
  // record's fault, raised below as before.
  auto options = file_do::AgentDownloadOptions({.md5 = utils::TextMember(record, hashKey).value_or("")});
  auto downloaded = file_do::DownFile(v.localFile, file_do::Live().ServerAddress.Get() + path, options);
  if (downloaded) noteRetryAfter(job.outcome, downloaded->retryAfter);
  // Without a complete download, the digest is that of whatever the file holds: an earlier file of
  // that name, or nothing.
  v.computed = downloaded && downloaded->complete ? downloaded->md5 : utils::GetFileMd5(v.localFile).value_or("");
  v.expected = requiredText(record, hashKey, "package record");
  v.matched = v.expected == v.computed;
  return v;
}

// A list file that held no JSON object is left as it is: writing it back could only replace what
// an administrator may still repair with "null".
void saveList(const std::optional<utils::JsonMap>& list) {
  if (list) file_do::SaveJson(programsFile(), utils::Json(*list));
}

// Fetches package and install script and compares both digests; the script's local file when both
// match. A mismatch is reported to the server here.
std::optional<std::string> fetchVerified(PackageJob& job) {
  // Both paths are checked before anything is fetched.
  checkDownloadPath(job.record, "downloadPath");
  checkDownloadPath(job.record, "installShellPath");
  Verification package = fetchAndVerify(job, "downloadPath", "filehash");
  if (!package.matched) {
    job.report["result"] = 2;
    log::Info("文件完整性校验未通过！" + package.computed + "-" + base::EscapeForLog(package.expected));
    reportUpSuccessApp(job.report);
    return std::nullopt;
  }
  Verification script = fetchAndVerify(job, "installShellPath", "scripthash");
  if (!script.matched) {
    log::Info("脚本完整性校验未通过！" + script.computed + "-" + base::EscapeForLog(script.expected));
    reportUpSuccessApp(job.report);
    return std::nullopt;
  }
  return script.localFile;
}

// The agent's own install script replaces the running agent: the server and the list learn of the
// upgrade before it runs.
void announceSelfUpgrade(PackageJob& job) {
  job.report["result"] = 3;
  reportUpSuccessApp(job.report);
  saveList(job.list);
}

// Runs the install script and reports its outcome; whether it succeeded.
bool runInstallScript(PackageJob& job, const std::string& script) {
  auto ran = Command(quotedWord(script));
  bool succeeded = ran.has_value();
  if (succeeded) {
    job.report["result"] = 1;
  } else {
    job.report["result"] = 0;
    log::Error((job.isRecorded ? std::string() : base::EscapeForLog(job.name)) +
               "运行安装脚本的错误信息: " + base::EscapeForLog(ran.error()));
  }
  reportUpSuccessApp(job.report);
  return succeeded;
}

struct InstallOutcome {
  bool digestsMatched = false;
  bool scriptSucceeded = false;
};

// What both kinds of package share once they are due: fetch, verify, announce a self-upgrade, run
// the install script and report.
InstallOutcome install(PackageJob& job) {
  auto script = fetchVerified(job);
  if (!script) return {};
  if (!job.isRecorded) log::Info("运行升级脚本！");
  if (job.isAgent) announceSelfUpgrade(job);
  return {true, runInstallScript(job, *script)};
}

void runPostInstall(const PackageJob& job) {
  if (!job.record.contains("postInstall")) return;
  const utils::Json& postInstall = job.record.at("postInstall");
  if (!postInstall.is_string()) throw RecordFault("package record: \"postInstall\" is not a text");
  (void)Command(postInstall.get<std::string>());
}

void knownPackage(PackageJob& job) {
  const auto& settings = file_do::Settings();
  log::Info(base::EscapeForLog(job.name) + "：已找到之前更新的痕迹！");
  const utils::Json& stored = job.list->at(job.name);
  if (!stored.is_object()) throw RecordFault("conf/programs.json: the entry of " + job.name + " is not an object");
  std::string storedVersion = requiredText(stored, "version", "conf/programs.json entry " + job.name);
  int isProgramUPInt = checkClientVersion(storedVersion, job.version);
  if (job.isAgent) {
    int isAppUPInt = checkClientVersion(settings.Con.Version, job.version);
    log::Info(std::to_string(isProgramUPInt) + "--本客户端版本比对--" + std::to_string(isAppUPInt));
    if (isProgramUPInt < 1 || isAppUPInt < 1) return;
  }
  if (isProgramUPInt < 1) {
    log::Info(base::EscapeForLog(job.name) + "--,--" + base::EscapeForLog(job.version) + ":待更新包早于当前包！-" +
              base::EscapeForLog(storedVersion));
    return;
  }
  log::Info(base::EscapeForLog(job.name) + ":版本不一致,下载最新版的补丁！");
  file_do::GreateFolder(settings.DownloadPath);
  (*job.list)[job.name] = job.record;
  if (install(job).digestsMatched) saveList(job.list);
  runPostInstall(job);
}

void newPackage(PackageJob& job) {
  const auto& settings = file_do::Settings();
  log::Info(base::EscapeForLog(job.name) + ":此软件为新增,下载最新版的补丁");
  if (job.isAgent) {
    int isAppUPInt = checkClientVersion(settings.Con.Version, job.version);
    log::Info("自我升级:CurrentVersion--" + settings.Con.Version + "，newVerion--" + base::EscapeForLog(job.version) +
              "--" + std::to_string(isAppUPInt));
    if (isAppUPInt < 1) {
      saveList(job.list);
      return;
    }
  }
  file_do::GreateFolder(settings.DownloadPath);
  if (!job.list) throw RecordFault("conf/programs.json does not hold a JSON object: cannot add " + job.name);
  (*job.list)[job.name] = job.record;
  InstallOutcome outcome = install(job);
  if (outcome.digestsMatched && outcome.scriptSucceeded) saveList(job.list);
}

// The job for a record: the list read first (a list that cannot be read ends every record), then
// the record's name and version and the report's fixed members.
PackageJob openJob(const utils::Json& record, RecordOutcome& outcome) {
  std::optional<utils::JsonMap> list = getMyProgramList();
  if (!record.is_object()) throw RecordFault("package record is not a JSON object: " + utils::ValueText(record));
  PackageJob job{.record = record, .outcome = outcome};
  job.list = std::move(list);
  job.report["uniqueCode"] = GetUniqIdentify();
  job.name = requiredText(record, "name", "package record");
  job.version = requiredText(record, "version", "package record");
  const auto& settings = file_do::Settings();
  job.report["sName"] = job.name;
  job.report["sVersion"] = job.version;
  job.report["tVersion"] = settings.Con.Version;
  job.report["remark"] = file_do::Live().Frawork.Get();
  job.isRecorded = job.list && job.list->contains(job.name);
  // A package not yet recorded also counts as the agent under the agent's package name.
  job.isAgent = job.name == settings.Con.Appname || (!job.isRecorded && job.name == kAgentPackage);
  return job;
}

void changeProgramUnguarded(const utils::Json& record, RecordOutcome& outcome) {
  PackageJob job = openJob(record, outcome);
  if (job.isRecorded) {
    knownPackage(job);
  } else {
    newPackage(job);
  }
}

}  // namespace

std::optional<utils::JsonMap> getMyProgramList() {
  auto bytes = file_do::GetJson(programsFile());
  if (!bytes) throw RecordFault(bytes.error());
  return utils::ParseJsonObject(*bytes);
}

RecordOutcome changeProgram(const utils::Json& record) {
  RecordOutcome outcome;
  try {
    changeProgramUnguarded(record, outcome);
  } catch (const std::exception& e) {
    log::Error(std::string("服务端获取软件分发版本接口异常信息: \n ") + base::EscapeForLog(e.what()));
  } catch (...) {
    log::Error("服务端获取软件分发版本接口异常信息: \n unknown failure");
  }
  return outcome;
}

}  // namespace morva::softwareControl
