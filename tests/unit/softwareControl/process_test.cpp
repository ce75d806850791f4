/*
 * Checks the failure texts RunChild returns when a program cannot be started and the texts
 * WaitStatusText makes from raw wait statuses.
 */
#include "softwareControl/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "support/test_support.hpp"

namespace morva::softwareControl {
namespace {

ChildSpec childSpec(std::vector<std::string> argv) {
  ChildSpec child;
  child.argv = std::move(argv);
  return child;
}

TEST(ChildProcessTest, StartFailuresAndWaitStatusTexts) {
  test::TempDir dir;
  test::WriteFile(dir / "plain", "#!/bin/sh\n");  // not executable
  EXPECT_EQ(RunChild(childSpec({"/bin/nosuch", "-c", "true"})),
            std::unexpected(std::string("fork/exec /bin/nosuch: no such file or directory")));
  EXPECT_EQ(RunChild(childSpec({(dir / "plain").string()})),
            std::unexpected("fork/exec " + (dir / "plain").string() + ": permission denied"));

  // W_EXITCODE puts the exit code above the low eight bits and the signal below, so 3 becomes
  // 0x300 and no real child has to end this way.
  EXPECT_EQ(WaitStatusText(W_EXITCODE(3, 0)), "exit status 3");
  EXPECT_EQ(WaitStatusText(W_EXITCODE(0, SIGKILL)), "signal: killed");
  EXPECT_EQ(WaitStatusText(W_EXITCODE(0, SIGSEGV) | WCOREFLAG), "signal: segmentation fault (core dumped)");
}

}  // namespace
}  // namespace morva::softwareControl
