#include "softwareControl/appOta/selfUpgrade.hpp"

#include "base/utf8.hpp"
#include "file_do/init.hpp"
#include "log/log.hpp"
#include "softwareControl/appOta/version.hpp"

namespace morva::softwareControl {

bool IsAgentPackage(const std::string& name, bool isRecorded) {
  return name == file_do::Settings().Con.Appname || (!isRecorded && name == kAgentPackage);
}

bool RecordedAgentUpgradeDue(int isProgramUPInt, const std::string& offeredVersion) {
  const int isAppUPInt = checkClientVersion(file_do::Settings().Con.Version, offeredVersion);
  log::Info(std::to_string(isProgramUPInt) + "--本客户端版本比对--" + std::to_string(isAppUPInt));
  return isProgramUPInt >= 1 && isAppUPInt >= 1;
}

bool NewAgentUpgradeDue(const std::string& offeredVersion) {
  const std::string& running = file_do::Settings().Con.Version;
  const int isAppUPInt = checkClientVersion(running, offeredVersion);
  log::Info("自我升级:CurrentVersion--" + running + "，newVerion--" + base::EscapeForLog(offeredVersion) + "--" +
            std::to_string(isAppUPInt));
  return isAppUPInt >= 1;
}

void AnnounceSelfUpgrade(const SelfUpgradeSteps& steps) {
  steps.finishInstall(kSelfUpgradeStarts);
  steps.recordList();
}

}  // namespace morva::softwareControl
