#pragma once
#include <string>

namespace morva::softwareControl {

// The local name of a downloaded file: the build suffix ("_" up to the next ".") is dropped from
// the file's own name, so /opt/dl/agent_build7.tar.gz becomes /opt/dl/agent.tar.gz. The directory
// part is never changed, even when it holds "_".
std::string getFileName(const std::string& fileName);

// The local file that a record's server path ("/dl/agent_build7.tar.gz", which begins with "/")
// downloads into: its last segment, through getFileName, in `downloadDir` ("/opt/dl/agent.tar.gz").
std::string downloadFileFor(const std::string& downloadDir, const std::string& serverPath);

}  // namespace morva::softwareControl
