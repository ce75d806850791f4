#pragma once
// The metrics collector: its settings file ProgramPath + "conf/telegraf.json", the rendering of its
// configuration from the template InstallPath + "/telegraf/telegrafinit.conf" into
// InstallPath + "/telegraf/telegraf.conf", and the shell command lines that stop and start it.
//
// Every operation logs its own failures and returns nothing. Thread safety: start-up runs
// InitTelegraf before any other task exists; afterwards only the data gateway loop calls these
// operations, so they take no lock. A start command runs on a thread of its own, one at a time
// (collectorStarts.hpp), and touches none of the collector's state.
#include <chrono>
#include <functional>
#include <string>

#include "softwareControl/monitorProgram/telegrafSync.hpp"  // TelegrafProgram, started by start-up

namespace morva::softwareControl {

// True once the collector has been initialised: set at the end of every InitTelegraf, cleared by
// ClearTelegrafInited. Safe from any thread.
bool IsinitedTelegraf();

// For the gateway loop, just before it re-initialises the collector for a new gateway.
void ClearTelegrafInited();

// StopTelegraf, changeTelegrafConf, StartTelegraf, then marks the collector initialised; every step
// runs even when the one before it failed. Before the start it waits, at most kStartReturnWait, for
// a previous start command that is still running to return (the stop may have ended its collector
// a moment ago); one Warn entry when it does not. Returns once the start has been launched or held
// back.
void InitTelegraf();

// How long InitTelegraf waits for a previous start command to return.
inline constexpr std::chrono::milliseconds kStartReturnWait{10'000};

// Runs "endCommand" unchanged and waits for it; nothing when the member is absent or not a text.
void StopTelegraf();

// Renders the template into the configuration file; writes nothing when the template or one of the
// members "PathInfluxDB", "ReportInterval", "ClientUsedType" cannot be had.
void changeTelegrafConf();

// Launches "startCommand", every "${installpath}" replaced by InstallPath, on a start task of its
// own and returns at once; nobody waits for the task. While the previous start's command has not
// returned, it launches none: one Info entry for the first such hold-back of each start, and the
// collector state "previous start still running".
void StartTelegraf();

// Sets "PathInfluxDB" (the in-memory PathInfluxDB) and "hostname" (the identifier) in the settings
// file and rewrites it compactly with sorted keys; other members keep their values.
void ChangeTelegrafJson();

// The template with every "${hostname}", then every "${serverUrl}" ("udp://" + pathInfluxDB), then
// every "${interval}", then every "${resource_type}" replaced; each step works on the result of the
// one before, so a value may itself bring in a later placeholder.
std::string renderTelegrafConf(std::string text, const std::string& hostname, const std::string& pathInfluxDB,
                               const std::string& interval, const std::string& resourceType);

// Runs one collector start task. The agent's own launcher puts it on a detached thread and throws
// std::system_error when no thread can be made. Tests replace it; an empty function restores the
// agent's own. Not for use while the gateway loop runs.
using StartTaskLauncher = std::function<void(std::function<void()>)>;
void SetStartTaskLauncherForTest(StartTaskLauncher launcher);

// Sets what IsinitedTelegraf answers. For test::AgentState, which gives it back as false.
void SetTelegrafInitedForTest(bool inited);

// Sets how long InitTelegraf waits for a previous start command; test::AgentState puts back
// kStartReturnWait.
void SetStartReturnWaitForTest(std::chrono::milliseconds wait);

}  // namespace morva::softwareControl
