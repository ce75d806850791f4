#pragma once
// A wall clock of the test's choosing for a program the test starts: Debian's libfaketime, preloaded,
// reads what the clock says from a file at every look, so the test can step it while the program
// runs. The steady clock and the time since boot stay real: a change of the file is a step of the
// wall clock alone. Files keep the kernel's real times, and the program sees those.
//
//   FakeClock clock(world.root() / "clock", "@2000-01-01 00:00:00");
//   world.startAgent({}, clock.Environment());
//   clock.Set("+4745d");  // 13 years ahead of the real clock
#include <glob.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "support/test_support.hpp"

namespace morva::test {

class FakeClock {
 public:
  // `setting` as libfaketime takes it: "+0", "-1d", "+4745d" (from the real clock), "@2000-01-01
  // 00:00:00" (starts there and runs on).
  FakeClock(std::filesystem::path file, const std::string& setting) : file_(std::move(file)) { Set(setting); }

  void Set(const std::string& setting) const { WriteFile(file_, setting + "\n"); }

  // Why no program of this build can run under it here; none when it can. Under an emulator
  // (MORVA_TEST_LAUNCHER) the preloaded library reaches the emulator, not the program.
  static std::optional<std::string> Unavailable() {
    if (std::getenv("MORVA_TEST_LAUNCHER") != nullptr)
      return "libfaketime does not reach a program run under an emulator (MORVA_TEST_LAUNCHER)";
    if (library().empty()) return "no libfaketimeMT.so.1: scripts/setup installs Debian's faketime";
    return std::nullopt;
  }

  // The variables that run a program under this clock. AddressSanitizer wants its runtime first of
  // the libraries; the preloaded one comes before it, which is fine here.
  std::map<std::string, std::string> Environment() const {
    const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    return {{"LD_PRELOAD", library()},
            {"FAKETIME_TIMESTAMP_FILE", file_.string()},
            {"FAKETIME_NO_CACHE", "1"},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            {"NO_FAKE_STAT", "1"},          // file times as the kernel wrote them, as after a real step
            {"FAKETIME_DISABLE_SHM", "1"},  // no shared memory left behind by a killed program
            {"ASAN_OPTIONS", (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0"}};
  }

 private:
  // The multi-threaded build of the library, wherever the machine's architecture keeps it.
  static std::string library() {
    glob_t found{};
    std::string path;
    if (::glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
      path = found.gl_pathv[0];
    ::globfree(&found);
    return path;
  }

  std::filesystem::path file_;
};

}  // namespace morva::test
