#include "softwareControl/monitorProgram/fileName.hpp"

namespace morva::softwareControl {

std::string getFileName(const std::string& fileName) {
  const auto nameStart = fileName.rfind('/') == std::string::npos ? 0 : fileName.rfind('/') + 1;
  const auto underscore = fileName.rfind('_');
  if (underscore == std::string::npos || underscore < nameStart) return fileName;
  const auto dot = fileName.find('.', underscore);
  if (dot == std::string::npos) return fileName.substr(0, underscore);
  return fileName.substr(0, underscore) + fileName.substr(dot);
}

std::string downloadFileFor(const std::string& downloadDir, const std::string& serverPath) {
  return getFileName(downloadDir + serverPath.substr(serverPath.rfind('/')));
}

}  // namespace morva::softwareControl
