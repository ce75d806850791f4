/*
 * Checks that getFileName removes the last underscore of a file's own name together with the text
 * up to the next dot.
 */
#include "softwareControl/monitorProgram/fileName.hpp"

#include <gtest/gtest.h>

namespace morva::softwareControl {
namespace {

TEST(GetFileName, DropsTheBuildSuffixFromTheFilesOwnName) {
  // For "a_b_c.sh" only "_c" goes. An underscore in a directory, as in my_dl, is left alone.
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

}  // namespace
}  // namespace morva::softwareControl
