#include "softwareControl/appOta/rollback.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <set>
#include <utility>

#include "base/utf8.hpp"
#include "file_do/downloadBounds.hpp"
#include "file_do/file.hpp"
#include "file_do/init.hpp"
#include "file_do/status.hpp"
#include "file_do/upgradeStore.hpp"
#include "log/log.hpp"
#include "softwareControl/Commond.hpp"
#include "softwareControl/appOta/programList.hpp"
#include "softwareControl/appOta/report.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"

namespace morva::softwareControl {
namespace fs = std::filesystem;
using file_do::KeyValues;
namespace store_file = file_do::store_file;

namespace {

GuardSystem& guardSystem() {
  static GuardSystem system;
  return system;
}

std::string inStore(const std::string& store, std::string_view file) { return store + "/" + std::string(file); }

// The package format of this terminal, as its platform value names it.
std::string packageFormat() { return file_do::Live().Frawork.Get().ends_with("-rpm") ? "rpm" : "deb"; }

std::string packageIn(const std::string& store, std::string_view stem, const std::string& format) {
  return inStore(store, stem) + "." + format;
}

// The guard of the running package: the upgrade-guard installed beside the agent's binary.
std::string guardScriptOfRunningPackage() {
  if (!guardSystem().guardScript.empty()) return guardSystem().guardScript;
  std::error_code ec;
  const fs::path binary = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : (binary.parent_path() / "upgrade-guard").string();
}

// The version that a package file holds, as its package manager reads it; empty when it is none of
// morva's.
std::string versionOfPackage(const std::string& file, const std::string& format) {
  const std::string query = format == "rpm" ? R"(rpm -qp --qf '%{NAME} %{VERSION}' "$MORVA_PACKAGE")"
                                            : R"(dpkg-deb -W --showformat='${Package} ${Version}' "$MORVA_PACKAGE")";
  auto answer = runInLinux(query + " 2>/dev/null", {{"MORVA_PACKAGE", file}});
  if (!answer || !answer->starts_with("morva ")) return {};
  return answer->substr(6);
}

bool copyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
  return !ec;
}

// The package of the running version into STORE/previous.FORMAT: a kept file of that version (the
// package of an earlier self-upgrade, or the one an earlier rollback reinstalled), else for a .deb
// one rebuilt from dpkg's records by the guard. Whether there is one.
bool keepRunningPackage(const std::string& store, const std::string& format, const std::string& running) {
  const std::string previous = packageIn(store, store_file::kPreviousStem, format);
  const std::string current = packageIn(store, store_file::kCurrentStem, format);
  if (fs::exists(previous) && versionOfPackage(previous, format) == running) return true;
  std::error_code ec;
  if (fs::exists(current) && versionOfPackage(current, format) == running) {
    fs::rename(current, previous, ec);
    if (!ec) return true;
  }
  fs::remove(previous, ec);
  if (format == "rpm") return false;
  auto rebuilt = runInLinux(
      R"(/bin/sh "$MORVA_GUARD" keep "$MORVA_STORE" "$MORVA_PACKAGE" 2>"$MORVA_STORE/keep.log")",
      {{"MORVA_GUARD", inStore(store, store_file::kGuard)}, {"MORVA_STORE", store}, {"MORVA_PACKAGE", previous}});
  if (rebuilt && versionOfPackage(previous, format) == running) return true;
  if (!rebuilt)
    log::Info("the package of morva " + running + " could not be rebuilt (" + inStore(store, "keep.log") +
              "): " + base::EscapeForLog(rebuilt.error()));
  fs::remove(previous, ec);
  return false;
}

// The new package beside the previous one, for the next upgrade's rollback once this one commits;
// a download that is no package of the version offered (a tar of several) is not kept. Nothing
// else stays in the store's package slots.
void keepNewPackage(const std::string& store, const std::string& format, const std::string& file,
                    const std::string& to) {
  const std::string current = packageIn(store, store_file::kCurrentStem, format);
  std::error_code ec;
  fs::remove(current, ec);
  if (versionOfPackage(file, format) == to) (void)copyFile(file, current);
}

// The free space the upgrade needs in the store's file system: downloadReserve and twice the
// package (the kept package and the new one).
struct Room {
  bool enough = true;
  std::uint64_t available = 0, needed = 0;
};
// The store's file system, also before the store and its parents are made.
std::expected<file_do::DiskSpace, int> storeSpace(const std::string& store) {
  fs::path dir = store;
  std::error_code ec;
  while (!fs::exists(dir, ec) && dir.has_parent_path() && dir != dir.parent_path()) dir = dir.parent_path();
  return file_do::DiskSpaceOf(dir.string());
}

Room roomFor(const std::string& store, const std::string& packageFile) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(packageFile, ec);
  auto space = storeSpace(store);
  if (ec || !space) return {};
  const auto reserve = file_do::AgentDownloadBounds().reserve;
  const std::uint64_t kept = std::max(reserve.bytes, space->size / 100 * reserve.percent);
  Room room{.enough = true, .available = space->available, .needed = kept + 2 * size};
  room.enough = room.available >= room.needed;
  return room;
}

// One Warn entry a version and digest, for the offers that are not tried.
bool firstWordOf(const std::string& version, const std::string& digest) {
  static std::set<std::string> said;
  return said.insert(version + " " + digest).second;
}

std::string secondsText(std::chrono::seconds s) { return std::to_string(s.count()); }

std::string serviceUnit(const std::string& store) {
  // A pass every few seconds must never hit systemd's start limit (5 starts in 10 s).
  return "[Unit]\nDescription=morva upgrade guard: keeps or rolls back the agent's own upgrade\n"
         "StartLimitIntervalSec=0\n\n"
         "[Service]\nType=oneshot\nExecStart=/bin/sh " +
         store + "/guard pass " + store + "\nTimeoutStartSec=600\n";
}

std::string timerUnit(std::chrono::seconds tick) {
  return "[Unit]\nDescription=morva upgrade guard: its passes while the agent's own upgrade proves itself\n\n"
         "[Timer]\nOnActiveSec=1s\nOnBootSec=5s\nOnUnitInactiveSec=" +
         secondsText(tick) + "s\nAccuracySec=100ms\n\n[Install]\nWantedBy=timers.target\n";
}

// Writes the guard's units where systemd finds them after a reboot too, enables the timer and
// starts it. Why it could not, otherwise.
std::optional<std::string> startGuard(const std::string& store, std::chrono::seconds tick) {
  const std::string& dir = guardSystem().unitDir;
  std::error_code ec;
  fs::create_directories(dir + "/timers.target.wants", ec);
  for (const auto& [name, text] : {std::pair{"morva-upgrade-guard.service", serviceUnit(store)},
                                   std::pair{"morva-upgrade-guard.timer", timerUnit(tick)}}) {
    auto written = file_do::WriteFileAtomically(dir + "/" + name, text, 0644);
    if (!written) return written.error();
  }
  const std::string wants = dir + "/timers.target.wants/morva-upgrade-guard.timer";
  fs::remove(wants, ec);
  fs::create_symlink(dir + "/morva-upgrade-guard.timer", wants, ec);
  if (ec) return "link " + wants + ": " + ec.message();
  auto started = runInLinux("systemctl daemon-reload && systemctl restart morva-upgrade-guard.timer");
  if (!started) return "systemctl: " + started.error();
  return std::nullopt;
}

// Why this upgrade cannot be guarded, before anything is written; none when it can.
std::optional<std::string> unguardedBecause(const std::string& store, const SelfUpgrade& upgrade) {
  const std::string& running = file_do::Settings().Con.Version;
  for (const std::string* text : {&upgrade.name, &running, &upgrade.to, &upgrade.digest})
    if (!file_do::IsPlainStoreValue(*text))
      return "\"" + base::EscapeForLog(*text) + "\" is no plain version or digest";
  if (!fs::is_directory(guardSystem().systemdRunning)) return "systemd does not run here";
  // The store's path goes into the guard's unit as it is.
  if (store.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") !=
      std::string::npos)
    return "the rollback store's path " + base::EscapeForLog(store) + " holds more than letters, digits and /._-";
  const std::string& downloads = file_do::Settings().DownloadPath;
  if (!downloads.empty() && PathsOverlap(store, downloads))
    return "the rollback store " + store + " and DownloadPath " + downloads + " overlap";
  if (!fs::is_regular_file(guardScriptOfRunningPackage()))
    return "this agent's package has no upgrade guard (" + guardScriptOfRunningPackage() + ")";
  return std::nullopt;
}

// Everything but the memory of refused and failed versions goes: the store is the new upgrade's.
void clearLastUpgrade(const std::string& store) {
  std::error_code ec;
  for (auto file : {store_file::kPlan, store_file::kGuardState, store_file::kFacts, store_file::kRestored,
                    store_file::kEntry, store_file::kScriptExit})
    fs::remove(inStore(store, file), ec);
}

KeyValues planOf(const SelfUpgrade& upgrade, const std::string& format) {
  const std::chrono::seconds window = file_do::UpgradeWindow();
  const std::chrono::seconds stable = std::min(std::chrono::seconds(60), window / 10);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return {{"name", upgrade.name},
          {"from", file_do::Settings().Con.Version},
          {"to", upgrade.to},
          {"digest", upgrade.digest},
          {"format", format},
          {"started", secondsText(now)},
          {"window", secondsText(window)},
          {"stable", secondsText(std::max(stable, std::chrono::seconds(1)))},
          {"agentPid", std::to_string(::getpid())},
          {"unitDir", guardSystem().unitDir}};
}

// Sets up the guard in a ready store; why it could not, otherwise.
std::optional<std::string> guard(const std::string& store, const SelfUpgrade& upgrade) {
  const std::string format = packageFormat();
  const std::string& running = file_do::Settings().Con.Version;
  if (!copyFile(guardScriptOfRunningPackage(), inStore(store, store_file::kGuard)))
    return "the upgrade guard could not be copied into " + store;
  if (!keepRunningPackage(store, format, running))
    return format == "rpm"
               ? "no .rpm of the running version " + running + " is kept (the first self-upgrade of an .rpm)"
               : "no package of the running version " + running + " could be had";
  keepNewPackage(store, format, upgrade.packageFile, upgrade.to);
  clearLastUpgrade(store);
  const std::string entry = upgrade.entryBefore ? upgrade.entryBefore->dump() : "absent";
  auto written = file_do::WriteFileAtomically(inStore(store, store_file::kEntry), entry, 0600);
  const KeyValues plan = planOf(upgrade, format);
  if (written) written = file_do::WriteKeyValues(inStore(store, store_file::kPlan), plan);
  if (!written) return written.error();
  const auto window = std::chrono::seconds(std::stoll(plan.at("window")));
  return startGuard(store, std::clamp(window / 120, std::chrono::seconds(1), std::chrono::seconds(5)));
}

// The install report of the failed version, as the old agent would have sent it had the script
// failed: through the reports' delivery, so that a server away at that moment still receives it.
void reportRolledBack(const KeyValues& plan) {
  utils::JsonMap report;
  report["uniqueCode"] = GetUniqIdentify();
  report["sName"] = plan.at("name");
  report["sVersion"] = plan.at("to");
  report["tVersion"] = file_do::Settings().Con.Version;
  report["remark"] = file_do::Live().Frawork.Get();
  report["result"] = 0;
  try {
    reportUpSuccessApp(report);
  } catch (const std::exception& e) {
    log::Error(std::string("服务端获取软件分发版本接口异常信息: \n ") + base::EscapeForLog(e.what()));
  }
}

// conf/programs.json's entry of the agent as it was before the upgrade.
void restoreEntry(const std::string& store, const std::string& name) {
  auto list = getMyProgramList();
  if (!list) return;
  const std::string entry = file_do::GetFile(inStore(store, store_file::kEntry));
  auto before = utils::ParseJson(entry);
  if (before && !before->is_string()) {
    (*list)[name] = *before;
  } else {
    list->erase(name);
  }
  ProgramList().Save(utils::Json(*list));
}

}  // namespace

bool PathsOverlap(const std::string& a, const std::string& b) {
  auto normal = [](const std::string& path) {
    fs::path p = fs::absolute(path).lexically_normal();
    return p.has_filename() ? p : p.parent_path();
  };
  auto inside = [](const fs::path& inner, const fs::path& outer) {
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
  };
  const fs::path x = normal(a), y = normal(b);
  return inside(x, y) || inside(y, x);
}

void SetGuardSystemForTest(GuardSystem system) { guardSystem() = std::move(system); }

bool SelfUpgradeRemembered(const std::string& version, const std::string& digest) {
  const std::string store = file_do::RollbackStorePath();
  if (file_do::IsRememberedFailure(store, version, digest)) {
    if (firstWordOf(version, digest))
      log::Warn("morva " + base::EscapeForLog(version) + " (" + base::EscapeForLog(digest) +
                ") was rolled back here before: it is not tried again");
    return true;
  }
  auto needed = file_do::RefusedForRoomNeeding(store, version, digest);
  if (!needed) return false;
  auto space = storeSpace(store);
  if (space && space->available >= *needed) return false;
  if (firstWordOf(version, digest))
    log::Warn("morva " + base::EscapeForLog(version) + " was refused for want of room: tried again once " +
              std::to_string(*needed) + " bytes are free");
  return true;
}

GuardedStart PrepareSelfUpgrade(const SelfUpgrade& upgrade) {
  const std::string store = file_do::RollbackStorePath();
  const Room room = roomFor(store, upgrade.packageFile);
  if (!room.enough) {
    log::Error("no room for the upgrade to morva " + base::EscapeForLog(upgrade.to) + ": " +
               std::to_string(room.available) + " bytes free beside " + store + ", " + std::to_string(room.needed) +
               " needed (downloadReserve and twice the package)");
    // Only a version and digest that the store can hold as one plain line are remembered.
    if (file_do::IsPlainStoreValue(upgrade.to) && file_do::IsPlainStoreValue(upgrade.digest) &&
        file_do::ReadyRollbackStore(store))
      file_do::RememberRefusal(store, upgrade.to, upgrade.digest, room.needed);
    return GuardedStart::NoRoom;
  }
  auto why = unguardedBecause(store, upgrade);
  if (!why) {
    auto ready = file_do::ReadyRollbackStore(store);
    why = ready ? guard(store, upgrade) : std::optional(ready.error());
  }
  if (why) {
    log::Warn("the upgrade to morva " + base::EscapeForLog(upgrade.to) +
              " goes on without rollback: " + base::EscapeForLog(*why));
    return GuardedStart::Unguarded;
  }
  log::Info("the upgrade to morva " + base::EscapeForLog(upgrade.to) +
            " is guarded: the kept package and the guard are in " + store);
  return GuardedStart::Guarded;
}

void SelfUpgradeScriptEnded(bool succeeded) {
  const std::string store = file_do::RollbackStorePath();
  if (!fs::exists(inStore(store, store_file::kPlan))) return;
  (void)file_do::WriteKeyValues(inStore(store, store_file::kScriptExit), {{"succeeded", succeeded ? "1" : "0"}});
}

void WatchOwnUpgradeAtStart() {
  file_do::UpgradeWatch().Begin(file_do::RollbackStorePath(), file_do::Settings().Con.Version, ::getpid());
}

void FinishRollbackAtStart() {
  const std::string store = file_do::RollbackStorePath();
  KeyValues plan = file_do::ReadKeyValues(inStore(store, store_file::kPlan));
  KeyValues state = file_do::ReadKeyValues(inStore(store, store_file::kGuardState));
  if (state["outcome"] != "rolled-back" || plan["from"] != file_do::Settings().Con.Version ||
      fs::exists(inStore(store, store_file::kRestored)) || !plan.contains("to") || !plan.contains("name"))
    return;
  log::Warn("rolled back from " + plan["to"] + ": " + base::EscapeForLog(state["reason"]));
  file_do::RememberFailure(store, plan["to"], plan["digest"]);
  std::error_code ec;
  fs::remove(packageIn(store, store_file::kCurrentStem, plan["format"]), ec);
  try {
    restoreEntry(store, plan["name"]);
  } catch (const std::exception& e) {
    log::Error("conf/programs.json: the entry of " + base::EscapeForLog(plan["name"]) +
               " could not be restored: " + base::EscapeForLog(e.what()));
  }
  // Written before the report: a report that brings this agent down is not sent again and again.
  (void)file_do::WriteKeyValues(inStore(store, store_file::kRestored), {{"version", plan["from"]}});
  file_do::Status().InstallDone(plan["name"], plan["to"], std::chrono::system_clock::now(),
                                file_do::install_result::kRolledBack);
  reportRolledBack(plan);
}

}  // namespace morva::softwareControl
