#pragma once
// The agent's entry: command line, banner, configuration, the "config", "version" and "status"
// commands, log set-up and the start-up sequence. Runs on the main task only.
#include <string>
#include <vector>

namespace morva::app {

extern const char* const version;    // the banner
extern const char* const usageText;  // printed for -h, -help and option errors

// The outcome of reading the options from the process arguments.
struct ParsedOptions {
  enum class Action { Run, Usage, BadOption } action = Action::Run;
  std::string message;                  // for BadOption: the line for standard error
  std::vector<std::string> positional;  // the arguments after the options
};

// Reads options as the agent's option parser does. No option is defined, so every option other
// than -h/-help is an error.
ParsedOptions ParseOptions(const std::vector<std::string>& arguments);

// "OK" when the first positional argument is a command that was handled, else "".
std::string zkClientCLI(const std::vector<std::string>& positional);

// Configures the log from the settings of "conf/app.conf" (log::Configure).
void InitLog();

// The whole program: returns the exit status, 0 on every ordinary end but that of the "status"
// command (StatusExitStatus, main/statusCommand.hpp).
int Run(int argc, char** argv);

}  // namespace morva::app
