// Start-up configuration: the input is "conf/app.conf", "conf/init.json" and "conf/telegraf.json"
// one after the other, separated by lines "%%" (a missing part leaves its file absent). Reading them
// never fails other than with a StartupFault, and settings that pass the start-up checks also pass
// the check that guards later updates of init.json.
#include <unistd.h>

#include <fcntl.h>
#include <array>
#include <cstdint>

#include "file_do/init.hpp"
#include "file_do/initJson.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::array<const char*, 3> kFiles = {"conf/app.conf", "conf/init.json", "conf/telegraf.json"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morva::fuzz::Initialize();
  std::filesystem::create_directories("conf");
  // InitConfig reports what it read on standard output; libFuzzer speaks on standard error.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morva;
  fuzz::TrimLog();
  const std::string_view text = fuzz::AsText(data, size);
  auto parts = fuzz::Split(text, "\n%%\n");
  for (std::size_t i = 0; i < kFiles.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(kFiles[i], ec);
    if (i < parts.size()) fuzz::WriteFile(kFiles[i], parts[i]);
  }

  auto [config, failure] = file_do::ReadConfig("conf/app.conf");
  if (failure) FUZZ_CHECK(file_do::ConfigLine(config) == file_do::ConfigLine(file_do::Config{}), text);

  file_do::AgentSettings settings;
  try {
    settings = file_do::InitConfig();
  } catch (const file_do::StartupFault&) {
    return 0;  // a required key missing or of the wrong type: the agent refuses to start
  }
  // What the start takes an update may write, but a SleepTime below 0 (taken at start, with a warning).
  if (!(settings.SleepTime < 0))
    FUZZ_CHECK(!file_do::StartupBreakingUpdate(settings.atStart.InitJson).has_value(), text);
  (void)file_do::ConfigLine(settings.Con);
  return 0;
}
