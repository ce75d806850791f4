#include "softwareControl/monitorProgram/processProbe.hpp"

#include "softwareControl/Commond.hpp"

namespace morva::softwareControl {
namespace {

// The name reaches awk through the child's environment and is read with ENVIRON, which (unlike
// awk -v) leaves backslashes alone; index() compares plain text, never a pattern. The header line
// of the listing is not a process, and the filter's own lines (awk, and the shell running it) hold
// "awk", so they drop out.
constexpr const char* kNameVariable = "MORVA_PROBE_NAME";
constexpr const char* kListing =
    "ps aux | awk 'BEGIN { name = ENVIRON[\"MORVA_PROBE_NAME\"] } "
    "NR > 1 && index($0, \"awk\") == 0 && (name == \"\" || index($0, name) > 0) { print $2 }'";

}  // namespace

std::string GetPid(const std::string& name) {
  auto pids = RunCommand(kListing, {{kNameVariable, name}});
  return pids ? *pids : std::string();
}

std::string IsProcessExist(const std::string& name) { return GetPid(name); }

}  // namespace morva::softwareControl
