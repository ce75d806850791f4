#pragma once
// The agent's process-wide state for one test, in one object: the settings it is given, fresh live
// values and identity, a keys file followed afresh, an empty process board (file_do::Status()), an
// outbox that is not open and a delivery that has never failed, the
// collector's initialised mark and start slot, the run's removal of stale partial downloads not yet
// done, no distribution list remembered in memory (the next poll reads run/ as a new start does), and the seams to the
// outside world (network cards, the collector's start launcher and how long a switch waits for its previous start, the
// HTTP client's limits and whether its secure variant takes the proxy, the syncs of files to the disk). Everything goes
// back to the empty state when it is destroyed. Not for use while agent tasks run on other threads.
#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

#include "file_do/file.hpp"
#include "file_do/init.hpp"
#include "file_do/outbox.hpp"
#include "file_do/status.hpp"
#include "file_do/upgradeStore.hpp"
#include "softwareControl/appOta/rememberedList.hpp"
#include "softwareControl/appOta/staleParts.hpp"
#include "softwareControl/appOta/trust.hpp"
#include "softwareControl/monitorProgram/collectorStarts.hpp"
#include "softwareControl/monitorProgram/netInterfaces.hpp"
#include "softwareControl/monitorProgram/telegraf.hpp"
#include "softwareControl/monitorProgram/uniqueId.hpp"
#include "softwareControl/reportDelivery.hpp"
#include "utils/httpUtil.hpp"
#include "utils/pacing.hpp"
#include "utils/runEvery.hpp"

namespace morva::test {

class AgentState {
 public:
  explicit AgentState(file_do::AgentSettings settings = {})
      : savedLimits_(utils::GetHttpLimits()), savedSecureViaProxy_(utils::SecureViaProxy()) {
    install(std::move(settings));
    softwareControl::ResetIdentityForTest();
    softwareControl::ResetDistributionKeysForTest();
    softwareControl::SetTelegrafInitedForTest(false);
    softwareControl::CollectorStarts().ResetForTest();
    softwareControl::ResetStalePartsForTest();
    softwareControl::ForgetRememberedListForTest();
    file_do::ResetStatusForTest();
    file_do::ResetUpgradeWatchForTest();
    file_do::ResetOutboxForTest();
    softwareControl::ResetKeptReportDeliveryForTest();
  }
  ~AgentState() {
    softwareControl::SetInterfaceListerForTest({});
    softwareControl::SetStartTaskLauncherForTest({});
    softwareControl::SetStartReturnWaitForTest(softwareControl::kStartReturnWait);
    softwareControl::CollectorStarts().ResetForTest();
    file_do::ObserveSyncsForTest({});
    utils::SetHttpLimitsForTest(savedLimits_);
    utils::SetSecureViaProxy(savedSecureViaProxy_);
    softwareControl::ResetIdentityForTest();
    softwareControl::ResetDistributionKeysForTest();
    softwareControl::SetTelegrafInitedForTest(false);
    softwareControl::ResetStalePartsForTest();
    softwareControl::ForgetRememberedListForTest();
    file_do::ResetStatusForTest();
    file_do::ResetUpgradeWatchForTest();
    file_do::ResetOutboxForTest();
    softwareControl::ResetKeptReportDeliveryForTest();
    file_do::InstallSettings({});
  }
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  // Installs the settings, live values fresh from settings.atStart. The identity stays as it is.
  void install(file_do::AgentSettings settings) { file_do::InstallSettings(std::move(settings)); }

  // Installs a changed copy of the current settings; the live values keep what they hold now.
  void settings(const std::function<void(file_do::AgentSettings&)>& change) {
    file_do::AgentSettings copy = file_do::Settings();
    const file_do::LiveValues& live = file_do::Live();
    copy.atStart = {live.ServerAddress.Get(), live.PathInfluxDB.Get(), live.Hostname.Get(),
                    live.InterName.Get(),     live.Frawork.Get(),      live.InitJson.Get()};
    change(copy);
    file_do::InstallSettings(std::move(copy));
  }

  // Opens the identity's once-only gates again: the next call computes the identifier afresh.
  void resetIdentity() { softwareControl::ResetIdentityForTest(); }

  // What softwareControl::IsinitedTelegraf answers until InitTelegraf or the gateway loop changes it.
  void telegrafInited(bool inited) { softwareControl::SetTelegrafInitedForTest(inited); }

  // The network cards the identity code sees.
  void interfaces(std::vector<softwareControl::NetInterface> cards) {
    softwareControl::SetInterfaceListerForTest([cards] { return softwareControl::InterfaceList(cards); });
  }
  void interfaceLister(softwareControl::InterfaceLister lister) {
    softwareControl::SetInterfaceListerForTest(std::move(lister));
  }

  // Where the collector's start tasks go instead of a thread of their own.
  void startTaskLauncher(softwareControl::StartTaskLauncher launcher) {
    softwareControl::SetStartTaskLauncherForTest(std::move(launcher));
  }
  // How long a re-initialisation waits for a start command that has not returned.
  void startReturnWait(std::chrono::milliseconds wait) { softwareControl::SetStartReturnWaitForTest(wait); }
  // The collector's start slot free again, nothing launched: starts recorded before are forgotten.
  void resetCollectorStarts() { softwareControl::CollectorStarts().ResetForTest(); }

  void httpLimits(utils::HttpLimits limits) { utils::SetHttpLimitsForTest(limits); }
  // Sees every sync of a file or directory to the disk as it is made (file_do/file.hpp).
  void syncObserver(file_do::SyncObserver observer) { file_do::ObserveSyncsForTest(std::move(observer)); }
  // Whether the secure variant takes the environment's proxy, as start-up sets it from app.conf.
  void secureViaProxy(bool viaProxy) { utils::SetSecureViaProxy(viaProxy); }

 private:
  utils::HttpLimits savedLimits_;
  bool savedSecureViaProxy_;
};

// A sleeper for the agent's loops that never waits: it records every pause it is asked for, calls
// `onPause` (if any) first, and ends the loop once `passes` pauses have been asked for.
class RecordingSleeper {
 public:
  explicit RecordingSleeper(std::size_t passes, std::function<void()> onPause = {})
      : passes_(passes), onPause_(std::move(onPause)) {}

  utils::Sleeper sleeper() {
    return [this](std::stop_token, std::chrono::nanoseconds pause) {
      if (onPause_) onPause_();
      pauses.push_back(pause);
      return pauses.size() < passes_;
    };
  }

  std::vector<std::chrono::nanoseconds> pauses;

 private:
  std::size_t passes_;
  std::function<void()> onPause_;
};

// A random source for the loops that gives these draws in turn; one draw too many throws.
inline utils::RandomSource DrawsInTurn(std::vector<double> draws) {
  return [draws = std::move(draws), next = std::size_t{0}]() mutable { return draws.at(next++); };
}

}  // namespace morva::test
