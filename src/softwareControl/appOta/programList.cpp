#include "softwareControl/appOta/programList.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "file_do/file.hpp"
#include "file_do/init.hpp"

namespace morva::softwareControl {
namespace {

std::string programsFile() { return file_do::Settings().Con.ProgramPath + "conf/programs.json"; }

std::optional<base::FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return base::FileIdentity::Of(st);
}

}  // namespace

std::optional<utils::JsonMap> getMyProgramList() {
  auto bytes = file_do::GetJson(programsFile());
  if (!bytes) throw std::runtime_error(bytes.error());
  return utils::ParseJsonObject(*bytes);
}

const std::optional<utils::JsonMap>& ProgramList::Current() {
  // The identity is taken before the read: a change while it reads shows at the next look.
  const std::optional<base::FileIdentity> now = identityOf(programsFile());
  if (now && parsed_ == now) return list_;
  parsed_.reset();
  list_ = getMyProgramList();
  parsed_ = now;
  return list_;
}

void ProgramList::Save(const utils::Json& list) {
  file_do::SaveJson(programsFile(), list);
  // Our own write could leave an identity equal to the parsed one (an inode used again within one
  // tick of the file system's clock); it is read again whatever the identity says.
  parsed_.reset();
}

}  // namespace morva::softwareControl
