/*
 * Gives a fuzz target its own temporary directory and log, and the file, splitting and failure
 * helpers it checks with. Initialize must enter the directory before it configures the log,
 * because the log's path is built from workDir. Broken set-up and broken properties both end in
 * Fail, which aborts the process.
 */
#include "fuzz_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "log/log.hpp"

namespace morva::fuzz {
namespace {

std::filesystem::path& workDir() {
  static std::filesystem::path dir;
  return dir;
}

void removeWorkDir() {
  std::error_code ec;
  std::filesystem::remove_all(workDir(), ec);
}

std::filesystem::path logFile() { return workDir() / "log" / "fuzz.log"; }

const std::filesystem::path& EnterWorkDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morva-fuzz-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp", pattern);
  workDir() = pattern;
  std::filesystem::current_path(workDir());
  // Registered after workDir's static exists, so at exit the handler runs before that path is
  // destroyed.
  std::atexit(removeWorkDir);
  return workDir();
}

void QuietLog() {
  std::filesystem::create_directories(logFile().parent_path());
  log::LogSettings quiet;
  quiet.LogLevel = "error";
  quiet.ShowConsole = false;
  quiet.ZapFile = logFile().string();
  log::Configure(quiet);
}

}  // namespace

int Initialize() {
  EnterWorkDir();
  QuietLog();  // before the first entry
  return 0;
}

void TrimLog() {
  static unsigned calls = 0;
  // The directory is scanned on one call in 256 to keep inputs fast, so a log can outgrow the
  // limit in between.
  if (++calls % 256 != 0) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(logFile().parent_path(), ec)) {
    if (!entry.is_symlink() && entry.is_regular_file(ec) && entry.file_size(ec) > (1u << 20))
      std::filesystem::resize_file(entry.path(), 0, ec);  // the sink appends, so it goes on at the start
  }
}

// The pieces are views into text, which must outlive them. There is one more piece than
// separators: "a%%" gives "a" and "", and an empty text gives one empty piece. The separator must
// not be empty, or the loop would not advance.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing first flushes the buffer, so the check below also sees a write that fails only then.
  out.close();
  if (!out) Fail("write the fixture file", path.string());
}

// A file that cannot be opened reads as an empty text.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void Fail(std::string_view property, std::string_view detail) {
  std::string shown;
  // Unsigned, so that byte 0xff prints as \xff and not as a negative number widened to eight
  // digits.
  for (unsigned char c : detail) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    }
  }
  std::fprintf(stderr, "\nFUZZ PROPERTY FAILED: %.*s\n  detail: %s\n", static_cast<int>(property.size()),
               property.data(), shown.c_str());
  std::fflush(stderr);
  // abort skips the exit handlers, so the working directory stays on disk.
  std::abort();
}

}  // namespace morva::fuzz
