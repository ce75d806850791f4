#pragma once
// The agent's own upgrade, guarded: before its install script runs, the agent keeps a package of
// the running version in the rollback store (file_do/upgradeStore.hpp), copies its own package's
// upgrade-guard there and starts morva-upgrade-guard.timer, whose passes commit the new version
// once it has proved itself within the window, or reinstall the kept package. The agent that the
// rollback brings back restores its entry in conf/programs.json, remembers the failed version and
// digest, and reports the failed version with result 0. Main task only.
#include <optional>
#include <string>

#include "utils/json.hpp"

namespace morva::softwareControl {

// Where the guard's units go and how systemd is reached; tests give their own.
struct GuardSystem {
  std::string unitDir = "/etc/systemd/system";
  std::string systemdRunning = "/run/systemd/system";  // there while systemd is PID 1
  std::string guardScript;                             // empty: upgrade-guard beside the agent's binary
};
void SetGuardSystemForTest(GuardSystem system);

// The agent's own upgrade as the package procedure knows it.
struct SelfUpgrade {
  std::string name;                        // the package name of the record
  std::string to;                          // the version offered
  std::string digest;                      // the package file's MD5 from the record
  std::string packageFile;                 // the verified download
  std::optional<utils::Json> entryBefore;  // the agent's entry of conf/programs.json; none: it had none
};

// Whether the offer is not to be tried: it failed here before with this digest, or it was refused
// for room and the free space has not grown since. Logged at Warn once per version and digest.
bool SelfUpgradeRemembered(const std::string& version, const std::string& digest);

enum class GuardedStart {
  NoRoom,     // refused: less free space than downloadReserve and twice the package (logged)
  Guarded,    // the guard watches the upgrade
  Unguarded,  // no rollback for this upgrade (one Warn entry said why); it goes on as before
};
// Before the agent's own script runs: the free space, the kept package, the plan, the guard.
GuardedStart PrepareSelfUpgrade(const SelfUpgrade& upgrade);

// The agent's own install script ended and this agent still runs: the guard learns of it.
void SelfUpgradeScriptEnded(bool succeeded);

// At start, before the start-up steps: whether this agent is the new version under the guard.
void WatchOwnUpgradeAtStart();

// At start, after the start-up steps: the duties of an agent that a rollback brought back.
void FinishRollbackAtStart();

// Whether one path lies in the other or both are one, compared by whole components once both are
// absolute and normal ("/opt/morva/" and "/opt/morva//run" overlap, "/opt/morva2" does not).
bool PathsOverlap(const std::string& a, const std::string& b);

}  // namespace morva::softwareControl
