#pragma once
// What the tests of the file operations share: a test with a directory and a log of its own, and
// the names in a directory.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "file_do/init.hpp"
#include "support/full_tmpfs.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace morva::test {

// Every test logs into a file of its own, so that the entries can be looked at.
class FileDoTest : public ::testing::Test {
 protected:
  void SetUp() override { freshLog(); }

  // Starts a log of its own, for each case of a table.
  void freshLog() {
    log_.emplace();  // the old capture ends before the new one starts the logger afresh
  }
  void TearDown() override {
    log_.reset();
    file_do::InstallSettings({});
  }

  // The entries in the file's own tab layout, without the time and caller fields.
  std::string logText() const {
    std::string text;
    for (const auto& entry : log_->entries()) text += "\t" + entry.level + "\t" + entry.message + "\n";
    return text;
  }

  // Whether an entry of the level holds exactly this message (on its first line).
  bool logged(std::string_view level, const std::string& message) const {
    for (const auto& entry : log_->at(std::string(level))) {
      if (entry.firstLine() == message) return true;
    }
    return false;
  }

  bool anyError() const { return !log_->at("ERROR").empty(); }

  TempDir dir_;
  std::optional<LogCapture> log_;
};

inline std::set<std::string> NamesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace morva::test
