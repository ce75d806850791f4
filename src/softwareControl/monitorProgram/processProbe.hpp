#pragma once
// Whether a program of a given name is running, from the process listing ("ps aux").
//
// The name is matched as plain text anywhere in a listing line (user, command or arguments); lines
// that contain "awk" never count. The name travels to the filter as data, so no character of it can
// change what is run. Safe to call from any thread.
#include <string>

namespace morva::softwareControl {

// The IDs of the matching processes, one per line, in listing order; "" when none runs or the
// listing fails. Logs the listing's command line at Info through RunCommand.
std::string GetPid(const std::string& name);

// GetPid: non-empty text means that the program runs.
std::string IsProcessExist(const std::string& name);

}  // namespace morva::softwareControl
