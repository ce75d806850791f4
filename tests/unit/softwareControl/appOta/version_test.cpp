#include "softwareControl/appOta/version.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace morva::softwareControl {
namespace {

TEST(CheckClientVersion, ComparesPartsAsWholeNumbers) {
  struct Case {
    const char* current;
    const char* offered;
    int result;
    bool logsError;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.4", 1, false},
      {"1.2.4", "1.2.3", -1, false},
      {"1.2.3", "1.2.3", 0, false},
      {"1.2.9", "1.2.10", 1, false},
      {"1.02", "1.2", 0, false},
      {"1.2", "1.2.0", -1, false},
      {"1.2.x", "1.2.3", -1, true},
      {"1.2.3", "1.2.x", -1, false},
      {"1.2.0", "1.2.x", 0, false},
      {"1.x", "2.0", 1, false},
      {"", "", -1, true},
      {"9.9.9", "10.0.0", 1, false},
      {"+1.2", "1.2", 0, false},
      {"1. 2", "1.2", -1, true},
      {"1.2.9", "1.3", -1, false},
      {"1.99999999999999999999", "1.1", -1, true},
      {"1.5", "1.99999999999999999999", 1, false},
      {"1.5", "1.-99999999999999999999", -1, false},
  };
  for (const auto& c : cases) {
    test::LogCapture builtIn(test::LogCapture::BuiltIn);
    testing::internal::CaptureStdout();
    int result = checkClientVersion(c.current, c.offered);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result) << c.current << " vs " << c.offered;
    EXPECT_EQ(console.find("ERROR") != std::string::npos, c.logsError) << c.current << " vs " << c.offered << console;
  }
}

}  // namespace
}  // namespace morva::softwareControl
