#pragma once
// What the libFuzzer targets share: a private working directory, a quiet logger, splitting one input
// into several, and a check that ends the run (so that libFuzzer keeps the input) when a property
// fails.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morva::fuzz {

// The input as text.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// What the targets do first, from LLVMFuzzerInitialize and before a fixture of their own: a fresh
// directory under $TMPDIR (or /tmp) becomes the working directory of the process (removed when the
// process ends normally), and the log goes to a file there, at level error and without the console,
// so that a run spends its time in the code under test rather than in writing entries. libFuzzer
// reads its corpus and writes what it finds after that, so a target run by hand needs absolute
// paths. Returns 0, the answer of LLVMFuzzerInitialize.
int Initialize();

// Keeps the log file small: empties it once it passes a megabyte. Call once per input.
void TrimLog();

// The pieces of `text` between occurrences of `separator` ("a%%b" gives "a", "b").
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);

// Writes the whole file, replacing what was there; ends the run when that fails.
void WriteFile(const std::filesystem::path& path, std::string_view content);
std::string ReadFile(const std::filesystem::path& path);

// Prints the broken property and the text (escaped) and aborts.
[[noreturn]] void Fail(std::string_view property, std::string_view detail);

}  // namespace morva::fuzz

// A property of the code under test; a failure is a finding.
#define FUZZ_CHECK(condition, detail)                            \
  do {                                                           \
    if (!(condition)) ::morva::fuzz::Fail(#condition, (detail)); \
  } while (0)
