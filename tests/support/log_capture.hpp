#pragma once
// The tests' only way to configure the agent's log: LogCapture sends it to a file of a temporary
// directory for the life of the object and reads the entries back; the built-in settings come back
// when it ends. One at a time: a second one replaces the first one's configuration.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "support/test_support.hpp"

namespace morva::test {

struct LogEntry {
  std::string level;    // "INFO", "ERROR", ...
  std::string message;  // everything after the caller; Error entries carry the stack after a line end

  // The message up to its first line end.
  std::string firstLine() const { return message.substr(0, message.find('\n')); }
};

// The entries of a log text in the agent's file layout (time, level, caller and message separated
// by tabs); a line that opens no entry continues the one before.
inline std::vector<LogEntry> LogEntriesOf(const std::string& text) {
  // "YYYY-MM-DD hh:mm:ss.mmm<TAB>" opens an entry.
  auto startsEntry = [](const std::string& line) {
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd\t";
    if (line.size() < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
  };
  std::vector<LogEntry> out;
  for (const auto& line : Lines(text)) {
    if (startsEntry(line)) {
      auto a = line.find('\t');
      auto b = line.find('\t', a + 1);
      auto c = line.find('\t', b + 1);
      out.push_back({line.substr(a + 1, b - a - 1), line.substr(c + 1)});
    } else if (!out.empty()) {
      out.back().message += "\n" + line;
    }
  }
  return out;
}

class LogCapture {
 public:
  using Adjust = std::function<void(log::LogSettings&)>;

  // The capture's settings: every level, the plain level words, no console, files "agent.log.DATE.log"
  // in a fresh directory; `adjust` may change them before the log starts.
  explicit LogCapture(const Adjust& adjust = {}) {
    settings_.ZapFile = (dir_ / "agent.log").string();
    settings_.ShowConsole = false;
    settings_.EncodeLevel = std::string(log::kCapitalLevel);
    settings_.LogLevel = "debug";
    if (adjust) adjust(settings_);
    log::ConfigureForTest(settings_);
  }
  ~LogCapture() { log::ConfigureForTest({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // For `adjust`: the built-in settings, standard output only, as the agent has them until start-up
  // configures the log. Nothing reaches the capture's files then.
  static void BuiltIn(log::LogSettings& settings) { settings = log::LogSettings{}; }

  const std::filesystem::path& dir() const { return dir_.path(); }
  const log::LogSettings& settings() const { return settings_; }

  // Every entry written so far, from the files of the capture's name (the link left out).
  std::vector<LogEntry> entries() const {
    const std::filesystem::path base(settings_.ZapFile);
    std::vector<LogEntry> out;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(base.parent_path(), ec)) {
      if (!file.path().filename().string().starts_with(base.filename().string() + ".") || file.is_symlink()) continue;
      for (auto& entry : LogEntriesOf(ReadFile(file.path()))) out.push_back(std::move(entry));
    }
    return out;
  }

  std::vector<LogEntry> at(const std::string& level) const {
    std::vector<LogEntry> out;
    for (auto& e : entries())
      if (e.level == level) out.push_back(e);
    return out;
  }

  // The messages of the entries at `level` that start with `prefix`, in order; an Error entry's
  // without the stack that follows it.
  std::vector<std::string> messages(const std::string& level, std::string_view prefix = {}) const {
    std::vector<std::string> out;
    for (const auto& e : at(level)) {
      std::string message = level == "ERROR" ? e.firstLine() : e.message;
      if (message.starts_with(prefix)) out.push_back(std::move(message));
    }
    return out;
  }

 private:
  TempDir dir_;
  log::LogSettings settings_;
};

}  // namespace morva::test
