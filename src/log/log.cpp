#include "log/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/ascii.hpp"
#include "log/daily_file_sink.hpp"

namespace morva::log {
namespace {

std::mutex gLoggerMutex;
std::shared_ptr<spdlog::logger> gLogger;  // guarded by gLoggerMutex; built on the first entry

// Guarded by gLoggerMutex. A local static, so that an entry written during static initialisation
// finds the built-in settings in place.
LogSettings& settingsStore() {
  static LogSettings settings;
  return settings;
}

spdlog::level::level_enum thresholdOf(const std::string& name) {
  if (name == "debug") return spdlog::level::debug;
  if (name == "info") return spdlog::level::info;
  if (name == "warn") return spdlog::level::warn;
  if (name == "error") return spdlog::level::err;
  // The three levels above error only raise the threshold: the agent never logs at them.
  if (name == "dpanic" || name == "panic" || name == "fatal") return spdlog::level::critical;
  return spdlog::level::info;
}

std::string_view upperWord(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err: return "ERROR";
    default: return "FATAL";
  }
}

std::string_view colourOf(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "35";
    case spdlog::level::info: return "34";
    case spdlog::level::warn: return "33";
    default: return "31";
  }
}

// "dir/file.cpp" from a full source path: the last directory and the file name.
std::string_view shortCaller(std::string_view path) {
  auto last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  auto before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

// The entry layout: time, level, caller and message separated by tabs, ended by a line end.
class EntryFormatter final : public spdlog::formatter {
 public:
  EntryFormatter(std::string levelForm, bool showCaller) : levelForm_(std::move(levelForm)), showCaller_(showCaller) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    appendTime(msg.time, dest);
    dest.push_back('\t');
    appendLevel(msg.level, dest);
    if (showCaller_ && !msg.source.empty()) {
      dest.push_back('\t');
      fmt::format_to(std::back_inserter(dest), "{}:{}", shortCaller(msg.source.filename), msg.source.line);
    }
    dest.push_back('\t');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<EntryFormatter>(levelForm_, showCaller_);
  }

 private:
  static void appendTime(spdlog::log_clock::time_point when, spdlog::memory_buf_t& dest) {
    auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(when);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
    std::time_t t = spdlog::log_clock::to_time_t(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
  }

  void appendLevel(spdlog::level::level_enum level, spdlog::memory_buf_t& dest) const {
    bool capital = levelForm_ == kCapitalLevel || levelForm_ == kCapitalColorLevel;
    bool colour = levelForm_ == kCapitalColorLevel || levelForm_ == kLowercaseColorLevel;
    std::string word = capital ? std::string(upperWord(level)) : base::AsciiLower(upperWord(level));
    if (colour) {
      fmt::format_to(std::back_inserter(dest), "\x1b[{}m{}\x1b[0m", colourOf(level), word);
    } else {
      dest.append(word.data(), word.data() + word.size());
    }
  }

  std::string levelForm_;
  bool showCaller_;
};

// The outputs for the settings: standard output, the daily file, or both (console first).
std::vector<spdlog::sink_ptr> GetWriteSyncer(const LogSettings& s, std::string& failure) {
  auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  if (s.ZapFile.empty()) return {console};
  std::vector<spdlog::sink_ptr> sinks;
  if (s.ShowConsole) sinks.push_back(console);
  try {
    DailyFileSink::Options options;
    options.maxTotalBytes = s.MaxTotalBytes;
    sinks.push_back(std::make_shared<DailyFileSink>(s.ZapFile + ".%Y-%m-%d.log", s.ZapFile, options));
  } catch (const std::exception& e) {
    failure = e.what();
    return {};
  }
  return sinks;
}

// The logger for the settings: its outputs, the entry layout and the threshold.
std::shared_ptr<spdlog::logger> buildLogger(const LogSettings& s) {
  std::string failure;
  auto sinks = GetWriteSyncer(s, failure);
  if (!failure.empty()) {
    std::printf("Get Write Syncer Failed err:%s\n", failure.c_str());
    std::fflush(stdout);
  }
  // One lock around both outputs, so that entries reach the console and the file in one order.
  auto outputs = std::make_shared<spdlog::sinks::dist_sink_mt>(sinks);
  auto built = std::make_shared<spdlog::logger>("morva", outputs);
  built->set_formatter(std::make_unique<EntryFormatter>(s.EncodeLevel, s.ShowLine));
  built->set_level(thresholdOf(s.LogLevel));
  built->flush_on(spdlog::level::trace);
  return built;
}

// Whether the built logger copies its entries to standard output; guarded by gLoggerMutex.
bool gBuiltOnStandardOutput = true;

bool onStandardOutput(const LogSettings& s) { return s.ZapFile.empty() || s.ShowConsole; }

// The process's logger, built on the first call from the settings configured by then.
std::shared_ptr<spdlog::logger> logger() {
  std::lock_guard lock(gLoggerMutex);
  if (!gLogger) {
    gLogger = buildLogger(settingsStore());
    gBuiltOnStandardOutput = onStandardOutput(settingsStore());
  }
  return gLogger;
}

// The entries of this thread pass through these throttles while an EntryThrottle lives.
thread_local SiteThrottles* tSites = nullptr;
thread_local EntryThrottle::Covers tCovers = EntryThrottle::Covers::Failures;

// Entries a second that one call site writes on behalf of others.
constexpr std::size_t kOutsideCausedPerSecond = 3;

// False when the thread's throttle leaves the entry out; before an entry that follows some left
// out, one entry with their count.
bool admittedByThrottle(spdlog::logger& built, spdlog::level::level_enum level, const std::source_location& where,
                        const spdlog::source_loc& source) {
  if (tSites == nullptr || (level < spdlog::level::warn && tCovers == EntryThrottle::Covers::Failures)) return true;
  auto verdict = tSites->Admit(where);
  if (!verdict.write) return false;
  if (verdict.leftOut > 0)
    built.log(source, std::max(level, spdlog::level::warn),
              fmt::format("{} entries like the next one left out", verdict.leftOut));
  return true;
}

// A message as it goes into the log: cut at kMaxMessageBytes (at a character boundary) with a note
// of its whole length, so that no single entry can be made arbitrarily large by what it quotes.
std::string_view boundedMessage(std::string_view message, std::string& storage) {
  if (message.size() <= kMaxMessageBytes) return message;
  std::size_t cut = kMaxMessageBytes;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  storage.assign(message.substr(0, cut));
  storage += fmt::format(" …(message cut: {} of {} bytes)", cut, message.size());
  return storage;
}

void write(spdlog::level::level_enum level, std::string_view whole, const std::source_location& where) {
  auto built = logger();
  if (!built->should_log(level)) return;
  spdlog::source_loc source{where.file_name(), static_cast<int>(where.line()), where.function_name()};
  if (!admittedByThrottle(*built, level, where, source)) return;
  std::string storage;
  std::string_view message = boundedMessage(whole, storage);
  if (level >= spdlog::level::err) {
    // Skip the frames of this function and of Error() itself.
    std::string withStack(message);
    withStack += '\n';
    withStack += StackText(2);
    built->log(source, level, std::string_view(withStack));
    return;
  }
  built->log(source, level, message);
}

}  // namespace

void Configure(LogSettings settings) {
  std::lock_guard lock(gLoggerMutex);
  settingsStore() = std::move(settings);
}

bool EntriesOnStandardOutput() {
  std::lock_guard lock(gLoggerMutex);
  return gLogger ? gBuiltOnStandardOutput : onStandardOutput(settingsStore());
}

void Debug(std::string_view message, std::source_location where) { write(spdlog::level::debug, message, where); }
void Info(std::string_view message, std::source_location where) { write(spdlog::level::info, message, where); }
void Warn(std::string_view message, std::source_location where) { write(spdlog::level::warn, message, where); }
void Error(std::string_view message, std::source_location where) { write(spdlog::level::err, message, where); }

EntryThrottle::EntryThrottle(SiteThrottles& sites, Covers covers)
    : previousSites_(std::exchange(tSites, &sites)), previousCovers_(std::exchange(tCovers, covers)) {}

EntryThrottle::~EntryThrottle() {
  tSites = previousSites_;
  tCovers = previousCovers_;
}

SiteThrottles& OutsideCausedEntries() {
  static SiteThrottles sites(kOutsideCausedPerSecond);
  return sites;
}

void ConfigureForTest(LogSettings settings) {
  std::lock_guard lock(gLoggerMutex);
  gLogger.reset();
  settingsStore() = std::move(settings);
}

}  // namespace morva::log
