#pragma once
// Sends the agent's log to a file of a temporary directory for the life of the object and reads the
// entries back.
#include <filesystem>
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

class LogCapture {
 public:
  LogCapture() {
    log::ResetForTest();
    auto& s = log::Settings();
    s.ZapFile = (dir_ / "agent.log").string();
    s.ShowConsole = false;
    s.EncodeLevel = std::string(log::kCapitalLevel);
    s.LogLevel = "debug";
  }
  ~LogCapture() { log::ResetForTest(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> entries() const {
    std::vector<LogEntry> out;
    for (const auto& file : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = file.path().filename().string();
      if (!name.starts_with("agent.log.") || file.is_symlink()) continue;
      for (const auto& line : Lines(ReadFile(file.path()))) {
        if (startsEntry(line)) {
          // time, level, caller, message
          auto a = line.find('\t');
          auto b = line.find('\t', a + 1);
          auto c = line.find('\t', b + 1);
          out.push_back({line.substr(a + 1, b - a - 1), line.substr(c + 1)});
        } else if (!out.empty()) {
          out.back().message += "\n" + line;
        }
      }
    }
    return out;
  }

  std::vector<LogEntry> at(const std::string& level) const {
    std::vector<LogEntry> out;
    for (auto& e : entries())
      if (e.level == level) out.push_back(e);
    return out;
  }

 private:
  // "YYYY-MM-DD hh:mm:ss.mmm<TAB>" opens an entry; any other line continues the one before.
  static bool startsEntry(const std::string& line) {
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd\t";
    if (line.size() < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
  }

  TempDir dir_;
};

}  // namespace morva::test
