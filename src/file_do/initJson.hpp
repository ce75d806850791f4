#pragma once
// The updates of "conf/init.json": the file on disk, rewritten for the address watcher, the web
// server and the UDP listener, and the start-up copy in the live values. An update never gives a
// key the start-up requires a value that the next start would refuse.
#include <expected>
#include <optional>
#include <string>

#include "utils/json.hpp"

namespace morva::file_do {

// Why an update of "conf/init.json" is refused: the first member that names a required key and
// holds null or another JSON type ("the key \"SleepTime\" must hold a JSON number"), which would
// stop the next start, or a "SleepTime" below 0. None when the update may be written.
std::optional<std::string> StartupBreakingUpdate(const utils::JsonMap& update);

// Replaces the keys of "conf/init.json" (relative to the working directory) that the file already
// holds with a non-null value; never adds a key. Writes the agent's JSON form, tab-indented, with no
// final line end. "OK" on success. An update that StartupBreakingUpdate names is refused whole (one
// Error entry, nothing written). Calls are made one at a time (process-wide lock).
std::expected<std::string, std::string> UpgradeInitJson(const utils::JsonMap& updateText);

// Sets InterName in memory and in the start-up copy of init.json, and writes that copy to
// ProgramPath + "conf/init.json" (indented). Start-up only.
void ReWriteInterName(const std::string& name);

// Sets a key of the start-up copy of init.json; nothing is written.
void ChangeInitJsonMap(const std::string& name, const std::string& newValue);

}  // namespace morva::file_do
