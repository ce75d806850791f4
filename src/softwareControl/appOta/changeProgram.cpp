#include "softwareControl/appOta/changeProgram.hpp"

#include <stdexcept>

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

std::string programsFile() { return file_do::Store().Con.ProgramPath + "conf/programs.json"; }

std::string requiredText(const utils::Json& object, const std::string& key, const std::string& what) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string())
    throw RecordFault(what + ": \"" + key + "\" is missing or not a text");
  return found->get<std::string>();
}

// The shell word for a path: single-quoted, so that no character of it can change what runs.
std::string quotedWord(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

struct Verification {
  bool matched = false;
  std::string computed, expected;
  std::string localFile;
};

// Downloads the file that `pathKey` names into the download directory and compares its MD5 with
// the record's `hashKey`.
Verification fetchAndVerify(const utils::Json& record, const std::string& pathKey, const std::string& hashKey) {
  const auto& store = file_do::Store();
  std::string path = requiredText(record, pathKey, "package record");
  auto slash = path.rfind('/');
  if (slash == std::string::npos) throw RecordFault("package record: \"" + pathKey + "\" holds no \"/\": " + path);
  Verification v;
  v.localFile = getFileName(store.DownloadPath + path.substr(slash));
  (void)file_do::DownFile(v.localFile, store.ServerAddress() + path);
  v.computed = utils::GetFileMd5(v.localFile).value_or("");
  v.expected = requiredText(record, hashKey, "package record");
  v.matched = v.expected == v.computed;
  return v;
}

// A list file that held no JSON object is left as it is: writing it back could only replace what
// an administrator may still repair with "null".
void saveList(const std::optional<utils::JsonMap>& list) {
  if (list) file_do::SaveJson(programsFile(), utils::Json(*list));
}

// What both kinds of package share once they are due: fetch, verify, (self-upgrade report), run the
// install script and report. Returns whether both digests matched and whether the script succeeded.
struct InstallOutcome {
  bool digestsMatched = false;
  bool scriptSucceeded = false;
};

InstallOutcome install(const utils::Json& record, const std::string& name, bool isAgent, bool isNew,
                       utils::JsonMap& report, const std::optional<utils::JsonMap>& list) {
  InstallOutcome outcome;
  Verification package = fetchAndVerify(record, "downloadPath", "filehash");
  if (!package.matched) {
    report["result"] = 2;
    log::Info("文件完整性校验未通过！" + package.computed + "-" + package.expected);
    reportUpSuccessApp(report);
    return outcome;
  }
  Verification script = fetchAndVerify(record, "installShellPath", "scripthash");
  if (!script.matched) {
    log::Info("脚本完整性校验未通过！" + script.computed + "-" + script.expected);
    reportUpSuccessApp(report);
    return outcome;
  }
  outcome.digestsMatched = true;
  if (isNew) log::Info("运行升级脚本！");
  if (isAgent) {
    // The script replaces the running agent: the server and the list learn of it first.
    report["result"] = 3;
    reportUpSuccessApp(report);
    saveList(list);
  }
  auto ran = Command(quotedWord(script.localFile));
  if (!ran) {
    report["result"] = 0;
    log::Error((isNew ? name : std::string()) + "运行安装脚本的错误信息: " + ran.error());
  } else {
    report["result"] = 1;
    outcome.scriptSucceeded = true;
  }
  reportUpSuccessApp(report);
  return outcome;
}

void knownPackage(const utils::Json& record, const std::string& name, const std::string& version,
                  utils::JsonMap& report, std::optional<utils::JsonMap>& list) {
  const auto& store = file_do::Store();
  log::Info(name + "：已找到之前更新的痕迹！");
  const utils::Json& stored = list->at(name);
  if (!stored.is_object()) throw RecordFault("conf/programs.json: the entry of " + name + " is not an object");
  std::string storedVersion = requiredText(stored, "version", "conf/programs.json entry " + name);
  int isProgramUPInt = checkClientVersion(storedVersion, version);
  bool isAgent = name == store.Con.Appname;
  if (isAgent) {
    int isAppUPInt = checkClientVersion(store.Con.Version, version);
    log::Info(std::to_string(isProgramUPInt) + "--本客户端版本比对--" + std::to_string(isAppUPInt));
    if (isProgramUPInt < 1 || isAppUPInt < 1) return;
  }
  if (isProgramUPInt < 1) {
    log::Info(name + "--,--" + version + ":待更新包早于当前包！-" + storedVersion);
    return;
  }
  log::Info(name + ":版本不一致,下载最新版的补丁！");
  file_do::GreateFolder(store.DownloadPath);
  (*list)[name] = record;
  InstallOutcome outcome = install(record, name, isAgent, /*isNew=*/false, report, list);
  if (outcome.digestsMatched) saveList(list);
  if (record.contains("postInstall")) {
    const utils::Json& postInstall = record.at("postInstall");
    if (!postInstall.is_string()) throw RecordFault("package record: \"postInstall\" is not a text");
    (void)Command(postInstall.get<std::string>());
  }
}

void newPackage(const utils::Json& record, const std::string& name, const std::string& version,
                utils::JsonMap& report, std::optional<utils::JsonMap>& list) {
  const auto& store = file_do::Store();
  log::Info(name + ":此软件为新增,下载最新版的补丁");
  bool isAgent = name == kAgentPackage || name == store.Con.Appname;
  if (isAgent) {
    int isAppUPInt = checkClientVersion(store.Con.Version, version);
    log::Info("自我升级:CurrentVersion--" + store.Con.Version + "，newVerion--" + version + "--" +
              std::to_string(isAppUPInt));
    if (isAppUPInt < 1) {
      saveList(list);
      return;
    }
  }
  file_do::GreateFolder(store.DownloadPath);
  if (!list) throw RecordFault("conf/programs.json does not hold a JSON object: cannot add " + name);
  (*list)[name] = record;
  InstallOutcome outcome = install(record, name, isAgent, /*isNew=*/true, report, list);
  if (outcome.digestsMatched && outcome.scriptSucceeded) saveList(list);
}

void changeProgramUnguarded(const utils::Json& record) {
  const auto& store = file_do::Store();
  std::optional<utils::JsonMap> list = getMyProgramList();
  if (!record.is_object()) throw RecordFault("package record is not a JSON object: " + utils::ValueText(record));
  utils::JsonMap report;
  report["uniqueCode"] = GetUniqIdentify();
  std::string name = requiredText(record, "name", "package record");
  std::string version = requiredText(record, "version", "package record");
  report["sName"] = name;
  report["sVersion"] = version;
  report["tVersion"] = store.Con.Version;
  report["remark"] = store.Frawork;
  if (list && list->contains(name)) {
    knownPackage(record, name, version, report, list);
  } else {
    newPackage(record, name, version, report, list);
  }
}

}  // namespace

std::optional<utils::JsonMap> getMyProgramList() {
  auto bytes = file_do::GetJson(programsFile());
  if (!bytes) throw RecordFault(bytes.error());
  return utils::ParseJsonObject(*bytes);
}

void changeProgram(const utils::Json& record) {
  try {
    changeProgramUnguarded(record);
  } catch (const std::exception& e) {
    log::Error(std::string("服务端获取软件分发版本接口异常信息: \n ") + e.what());
  } catch (...) {
    log::Error("服务端获取软件分发版本接口异常信息: \n unknown failure");
  }
}

}  // namespace morva::softwareControl
