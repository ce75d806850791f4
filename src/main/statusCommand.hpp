#pragma once
// The "status" command: what an administrator asks first, read from the state file that the
// running agent keeps (file_do/status.hpp) and from "conf/programs.json", printed as aligned lines
// that fit in 80 columns. It only reads, so it answers at once, also when no agent runs.
#include <chrono>
#include <optional>
#include <string>

#include "file_do/outbox.hpp"
#include "file_do/status.hpp"
#include "utils/json.hpp"

namespace morva::app {

// When "./conf/app.conf" is not in the working directory but beside the agent's own binary (the
// packaged /opt/morva/morva run from elsewhere), moves into the binary's directory and returns it;
// otherwise stays and returns "".
std::string EnterProgramDirectoryOfBinary();

// What the status text is made of.
struct StatusFacts {
  std::string binaryVersion;               // the version of the binary that answers
  std::string programDirectoryNote;        // the directory moved into, or ""
  std::string configuredServerAddress;     // from conf/init.json, shown while no agent runs
  file_do::StatusReading reading;          // lock and state file
  std::optional<utils::JsonMap> programs;  // conf/programs.json; none when unreadable
  std::string programsProblem;             // why it is none
  std::optional<std::string> upgrade;      // the agent's own last upgrade and its guard; none: none kept
  file_do::OutboxSummary outbox;           // the reports kept for the server
  std::chrono::system_clock::time_point now;
  bool settingsReadable = true;  // the settings files gave no start-up fault
};

// The exit status of `morva status`, as `systemctl status` gives it (the LSB convention), for
// monitoring scripts: running, not running, or unknown (the settings files cannot be read, or there
// is no state file to tell, as before the agent's first start).
inline constexpr int kStatusRunning = 0;
inline constexpr int kStatusNotRunning = 3;
inline constexpr int kStatusUnknown = 4;
int StatusExitStatus(const StatusFacts& facts);

// The facts for the program directory (ProgramPath; "" for the working directory).
StatusFacts GatherStatusFacts(const std::string& programPath, std::string binaryVersion,
                              std::string programDirectoryNote, std::string configuredServerAddress);

// The lines for people, one item a line, the packages as a small table; times in local time.
// Texts from the files are escaped, so that they cannot steer the terminal.
std::string StatusText(const StatusFacts& facts);

}  // namespace morva::app
