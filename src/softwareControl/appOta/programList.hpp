#pragma once
// The local list of installed packages, ProgramPath + "conf/programs.json", as the package
// procedure reads and writes it. Main task only: the procedure is the one reader and writer.
#include <optional>

#include "base/fileIdentity.hpp"
#include "utils/json.hpp"

namespace morva::softwareControl {

// The list as the file holds it now: none when its content is not a JSON object. Throws
// std::runtime_error with the failure's text when the file cannot be read.
std::optional<utils::JsonMap> getMyProgramList();

// The list as one poll pass follows it: parsed at the pass's first record and again only when the
// file is not the one parsed, unchanged (device, inode, size, nanosecond modification and change
// times: a record's write or someone's edit), so that a pass over N records with nothing to do
// parses it once, and each record still sees what the file holds.
class ProgramList {
 public:
  // getMyProgramList(), from what was parsed while the file stays the same. A file that cannot be
  // read throws each time, as getMyProgramList does.
  const std::optional<utils::JsonMap>& Current();

  // Writes `list` to the file (file_do::SaveJson, which logs its own failure). The next Current
  // parses the file again, so the pass goes on with whatever the write left there.
  void Save(const utils::Json& list);

 private:
  std::optional<base::FileIdentity> parsed_;  // the file that list_ was parsed from; none: parse again
  std::optional<utils::JsonMap> list_;
};

}  // namespace morva::softwareControl
