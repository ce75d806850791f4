#include "softwareControl/appOta/staleParts.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>

#include "file_do/downloadDir.hpp"
#include "file_do/init.hpp"
#include "file_do/partFile.hpp"
#include "softwareControl/monitorProgram/fileName.hpp"

namespace morva::softwareControl {
namespace {

std::atomic<bool> gRemoved{false};

}  // namespace

std::set<std::string> DownloadNamesOf(const utils::JsonMap& list) {
  std::set<std::string> names;
  for (const auto& [key, record] : list) {
    for (const char* member : {"downloadPath", "installShellPath"}) {
      auto path = utils::TextMember(record, member);
      // A path of any other form is refused before anything is fetched: it has no partial file.
      if (!path || !path->starts_with('/')) continue;
      names.insert(std::filesystem::path(downloadFileFor("", *path)).filename().string());
    }
  }
  return names;
}

void RemoveStalePartsOnce(const utils::JsonMap& list) {
  if (gRemoved.exchange(true)) return;
  const std::string& dir = file_do::Settings().DownloadPath;
  if (dir.empty() || file_do::DownloadDirectoryProblem(dir)) return;
  file_do::RemoveStalePartFiles(dir, std::chrono::system_clock::now(), DownloadNamesOf(list));
}

void ResetStalePartsForTest() { gRemoved.store(false); }

}  // namespace morva::softwareControl
