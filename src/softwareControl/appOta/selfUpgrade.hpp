#pragma once
// What is special about a package record that stands for this agent itself: which records do, when
// the agent may upgrade to the version offered, and what must be done before its install script
// runs, since that script replaces the running agent. Main task only, like the package procedure.
#include <functional>
#include <string>

#include "file_do/status.hpp"
#include "softwareControl/appOta/report.hpp"

namespace morva::softwareControl {

// The name under which a package that is not yet recorded still counts as the agent itself.
inline constexpr const char* kAgentPackage = "telvaro-client";

// Whether the record's package is this agent: the "appname" of conf/app.conf, or, for a package
// that conf/programs.json does not hold yet, also kAgentPackage.
bool IsAgentPackage(const std::string& name, bool isRecorded);

// For the agent's own package when conf/programs.json holds it: `isProgramUPInt` compares the
// recorded version with the offered one. Logs both comparisons on one line; due only when the
// offered version is newer than the recorded one and than the running agent.
bool RecordedAgentUpgradeDue(int isProgramUPInt, const std::string& offeredVersion);

// For the agent's own package when conf/programs.json does not hold it: logs the running and the
// offered version; due only when the offered one is newer than the running agent.
bool NewAgentUpgradeDue(const std::string& offeredVersion);

// The install result sent before the agent's own install script runs.
inline constexpr InstallResult kSelfUpgradeStarts{3, file_do::install_result::kUpgrading};

// What the procedure does for the announcement, given by the procedure that owns the report and
// the list.
struct SelfUpgradeSteps {
  std::function<void(const InstallResult&)> finishInstall;  // the state file, then the report
  std::function<void()> recordList;                         // writes conf/programs.json
};

// Before the agent's own install script runs: the server learns that the upgrade starts, then the
// list records the new version, so that whatever becomes of this process, the next agent finds
// both done.
void AnnounceSelfUpgrade(const SelfUpgradeSteps& steps);

}  // namespace morva::softwareControl
