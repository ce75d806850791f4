#pragma once
// The agent's four logging calls and the process-wide logger behind them.
//
// The logger is built once, on the first entry, from the settings given to Configure (the built-in
// settings while there were none); a later Configure has no effect on a built logger. Every call is
// safe from any thread; an entry is written to each output in one piece.
#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "log/throttle.hpp"

namespace morva::log {

// Names of the four forms of the level field.
inline constexpr std::string_view kCapitalLevel = "capital";
inline constexpr std::string_view kCapitalColorLevel = "capitalColor";
inline constexpr std::string_view kLowercaseLevel = "lowercase";
inline constexpr std::string_view kLowercaseColorLevel = "lowercaseColor";

struct LogSettings {
  std::string LogLevel = "info";
  std::string ZapFile;  // empty: standard output only
  std::string EncodeLevel{kCapitalColorLevel};
  bool ShowConsole = true;
  bool ShowLine = true;
};

// Makes `settings` those that the logger is built from. Start-up calls it once, when it has read
// "conf/app.conf"; entries written before (the failure to read that file) build the logger from the
// built-in settings, and it keeps them for the whole run.
void Configure(LogSettings settings);

void Debug(std::string_view message, std::source_location where = std::source_location::current());
void Info(std::string_view message, std::source_location where = std::source_location::current());
void Warn(std::string_view message, std::source_location where = std::source_location::current());
void Error(std::string_view message, std::source_location where = std::source_location::current());

// Call stack of the calling thread, frame by frame from the caller outwards: the function's name on
// one line, a tab, the source path, ":" and the line on the next. `skip` drops the innermost frames.
// The names come from a separate process that reads the debug information and ends when no
// naming was asked for a while; the agent keeps only a small cache of the frames named before.
std::string StackText(std::size_t skip = 0);

// Starts that process ahead of the first stack text, so that it reads the debug information while
// the caller goes on. Best called while the process has one thread.
void StartStackNaming();

// Starts that process if need be and waits, at most `timeout`, until it has read the debug
// information; true when it has. Until it has, stack texts may show bare addresses: this is for
// callers that need names at once. Other threads' stack texts wait meanwhile.
bool WaitStackNamingReady(std::chrono::milliseconds timeout);

// The longest message an entry carries; a longer one is cut, with a note of its whole length.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// While it lives, the Warn and Error entries of the thread that made it pass through `throttle`:
// those beyond its rate are left out and counted, and one Warn entry says how many before the next
// one is written. For tasks whose failures others can trigger at will (the UDP listener).
class FailureThrottle {
 public:
  explicit FailureThrottle(Throttle& throttle);
  ~FailureThrottle();
  FailureThrottle(const FailureThrottle&) = delete;
  FailureThrottle& operator=(const FailureThrottle&) = delete;

 private:
  Throttle* previous_;
};

// The longest stack text that a fatal entry carries.
inline constexpr std::size_t kFatalStackBytes = 2048;

// StackText(skip) cut at kFatalStackBytes, for the entries of the agent's failure nets.
std::string FatalStackText(std::size_t skip = 0);

// Forgets the built logger and makes `settings` those that the next entry builds one from. For
// test::LogCapture only: tests configure the log through it.
void ConfigureForTest(LogSettings settings);

}  // namespace morva::log
