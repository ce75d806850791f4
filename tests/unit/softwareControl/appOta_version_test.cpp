#include <gtest/gtest.h>

#include "log/log.hpp"
#include "softwareControl/appOta/version.hpp"
#include "softwareControl/monitorProgram/fileName.hpp"
#include "support/test_support.hpp"
#include "utils/cryptoUtil.hpp"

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
      {"1.2.3", "1.2.4", 1, false},  {"1.2.4", "1.2.3", -1, false}, {"1.2.3", "1.2.3", 0, false},
      {"1.2.9", "1.2.10", 1, false}, {"1.02", "1.2", 0, false},     {"1.2", "1.2.0", -1, false},
      {"1.2.x", "1.2.3", -1, true},  {"1.2.3", "1.2.x", -1, false}, {"1.2.0", "1.2.x", 0, false},
      {"1.x", "2.0", 1, false},      {"", "", -1, true},            {"9.9.9", "10.0.0", 1, false},
      {"+1.2", "1.2", 0, false},     {"1. 2", "1.2", -1, true},     {"1.2.9", "1.3", -1, false},
      {"1.99999999999999999999", "1.1", -1, true},
      {"1.5", "1.99999999999999999999", 1, false},
      {"1.5", "1.-99999999999999999999", -1, false},
  };
  for (const auto& c : cases) {
    log::ResetForTest();
    testing::internal::CaptureStdout();
    int result = checkClientVersion(c.current, c.offered);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result) << c.current << " vs " << c.offered;
    EXPECT_EQ(console.find("ERROR") != std::string::npos, c.logsError) << c.current << " vs " << c.offered << console;
  }
  log::ResetForTest();
}

TEST(GetFileName, DropsTheBuildSuffixFromTheFilesOwnName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/dl/agent_build7.tar.gz", "/opt/dl/agent.tar.gz"},
      {"/opt/dl/agent_build7", "/opt/dl/agent"},
      {"/opt/dl/agent.tar.gz", "/opt/dl/agent.tar.gz"},
      {"/opt/dl/agent.tar_gz", "/opt/dl/agent.tar"},
      {"/opt/my_dl/agent.tar.gz", "/opt/my_dl/agent.tar.gz"},
      {"/opt/my_dl/agent_b1.sh", "/opt/my_dl/agent.sh"},
      {"/opt/dl/a_b_c.sh", "/opt/dl/a_b.sh"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(getFileName(in), out) << in;
}

TEST(GetFileMd5, DigestsInLowerCaseHex) {
  test::TempDir dir;
  test::WriteFile(dir / "empty", "");
  test::WriteFile(dir / "abc", "abc");
  std::string big(3 * 1024 * 1024 + 7, 'x');
  test::WriteFile(dir / "big", big);
  EXPECT_EQ(utils::GetFileMd5((dir / "empty").string()).value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(utils::GetFileMd5((dir / "abc").string()).value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(utils::GetFileMd5((dir / "big").string()).value().size(), 32u);

  log::ResetForTest();
  testing::internal::CaptureStdout();
  auto missing = utils::GetFileMd5((dir / "none").string());
  std::string console = testing::internal::GetCapturedStdout();
  log::ResetForTest();
  ASSERT_FALSE(missing);
  EXPECT_EQ(utils::GetFileMd5(dir.str()).error(), "open " + dir.str() + ": is a directory");
  EXPECT_NE(console.find("打开文件失败，filename=" + (dir / "none").string() + ", err=open "), std::string::npos) << console;
}

}  // namespace
}  // namespace morva::softwareControl
