#pragma once
// The agent's four logging calls and the process-wide logger behind them.
//
// The logger is built once, on the first entry, from the settings given to Configure (the built-in
// settings while there were none); a later Configure has no effect on a built logger. Every call is
// safe from any thread; an entry is written to each output in one piece.
#include <chrono>
#include <cstdint>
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

// The default bound on the size of the log files together.
inline constexpr std::uint64_t kDefaultLogMaxSize = std::uint64_t{1} << 30;

struct LogSettings {
  std::string LogLevel = "info";
  std::string ZapFile;  // empty: standard output only
  std::string EncodeLevel{kCapitalColorLevel};
  bool ShowConsole = true;
  bool ShowLine = true;
  std::uint64_t MaxTotalBytes = kDefaultLogMaxSize;  // the bound on the log files together; 0: none
};

// Makes `settings` those that the logger is built from. Start-up calls it once, when it has read
// "conf/app.conf"; entries written before (the failure to read that file) build the logger from the
// built-in settings, and it keeps them for the whole run.
void Configure(LogSettings settings);

// Whether the entries go to standard output: with "log_console" on, or without a log file. The
// other lines that the agent writes there as it runs (the web server's request log) follow it.
bool EntriesOnStandardOutput();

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

// While it lives, the entries of the thread that made it (Warn and Error, or every level) pass
// through `sites`, counted at their call site together with those of every other thread: those
// beyond its rate are left out and counted, and one entry (at that one's level, Warn at least)
// says how many before the next one from that site is written. For the work that others can cause at will (web
// requests, datagrams).
class EntryThrottle {
 public:
  enum class Covers { Failures, Everything };

  explicit EntryThrottle(SiteThrottles& sites, Covers covers = Covers::Everything);
  ~EntryThrottle();
  EntryThrottle(const EntryThrottle&) = delete;
  EntryThrottle& operator=(const EntryThrottle&) = delete;

 private:
  SiteThrottles* previousSites_;
  Covers previousCovers_;
};

// The process's table for the entries that others can cause: a few a second from each call site.
SiteThrottles& OutsideCausedEntries();

// The longest stack text that a fatal entry carries.
inline constexpr std::size_t kFatalStackBytes = 2048;

// StackText(skip) cut at kFatalStackBytes, for the entries of the agent's failure nets.
std::string FatalStackText(std::size_t skip = 0);

// Forgets the built logger and makes `settings` those that the next entry builds one from. For
// test::LogCapture only: tests configure the log through it.
void ConfigureForTest(LogSettings settings);

}  // namespace morva::log
