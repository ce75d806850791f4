#include "softwareControl/Commond.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "log/log.hpp"
#include "softwareControl/process.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace morva::softwareControl {
namespace {

using test::LogCapture;

ChildSpec childSpec(std::vector<std::string> argv, ChildStream out = ChildStream::Null,
                    ChildStream err = ChildStream::Null) {
  ChildSpec child;
  child.argv = std::move(argv);
  child.out = out;
  child.err = err;
  return child;
}

std::string machine() {
  utsname names{};
  EXPECT_EQ(::uname(&names), 0);
  return names.machine;
}

// --- CommandGetResult ---------------------------------------------------------------------------

struct GetResultCase {
  const char* name;
  std::string cli;
  std::vector<std::string> shell;
  std::string want;
  bool logsError;
  std::string errorMessage;  // the whole logged message before the stack
};

TEST(CommandGetResultTest, OutputAndFailureTable) {
  const std::vector<GetResultCase> cases = {
      {"bash keeps the line end", "uname -m ", {"/bin/bash"}, machine() + "\n", false, ""},
      {"output is returned unchanged", "printf ' a\\n\\n'", {}, " a\n\n", false, ""},
      {"stdin is the null device", "cat", {}, "", false, ""},
      {"non-zero exit drops stdout", "echo out; echo oops >&2; exit 1", {}, "", true, R"(命令执行错误: oops\x0a)"},
      {"non-zero exit without error text", "echo out; exit 2", {}, "", true, "命令执行错误: "},
      {"error stream alone is no failure", "echo only-err >&2", {}, "", false, ""},
      {"missing shell", "echo hi", {"/bin/nosuch"}, "", true, "命令执行错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(CommandGetResult(c.cli, c.shell), c.want);
    auto entries = logs.entries();
    if (!c.logsError) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "ERROR");
    // The log appends its stack after a line end of its own.
    EXPECT_TRUE(entries[0].message.starts_with(c.errorMessage + "\n")) << entries[0].message;
  }
}

TEST(CommandGetResultTest, RunsInTheAgentsWorkingDirectory) {
  test::TempDir dir;
  test::ScopedWorkingDirectory cwd(dir.path());
  EXPECT_EQ(CommandGetResult("pwd -P"), std::filesystem::canonical(dir.path()).string() + "\n");
}

// Both streams well beyond a pipe's buffer, the error stream first: reading one stream to its end
// before the other would leave both sides waiting for ever.
TEST(CommandGetResultTest, LargeOutputOnBothStreamsDoesNotStall) {
  constexpr std::size_t kSize = 3 * 1024 * 1024;
  const std::string script = "head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' e >&2; head -c " +
                             std::to_string(kSize) + " /dev/zero | tr '\\0' o";
  auto both = RunChild(childSpec({"/bin/sh", "-c", script}, ChildStream::Capture, ChildStream::Capture));
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_TRUE(both->Succeeded());
  EXPECT_EQ(both->out, std::string(kSize, 'o'));
  EXPECT_EQ(both->err, std::string(kSize, 'e'));

  LogCapture logs;
  EXPECT_EQ(CommandGetResult(script), std::string(kSize, 'o'));
  EXPECT_TRUE(logs.entries().empty());
}

// Calls from several threads at once each get their own child's output, never another's.
TEST(CommandGetResultTest, ConcurrentCallsKeepTheirOwnOutput) {
  LogCapture logs;
  std::vector<std::string> mismatches(6);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
      threads.emplace_back([t, &mismatches] {
        for (int i = 0; i < 15; ++i) {
          std::string token = std::to_string(t) + "-" + std::to_string(i);
          std::string got = CommandGetResult("printf %s " + token);
          if (got != token) mismatches[t] += token + "=>" + got + " ";
        }
      });
    }
  }
  for (const auto& m : mismatches) EXPECT_EQ(m, "");
}

// --- RunCommand ---------------------------------------------------------------------------------

struct RunCommandCase {
  const char* name;
  std::string cmd;
  std::expected<std::string, std::string> want;
};

TEST(RunCommandTest, ResultTableAndInfoLines) {
  const std::vector<RunCommandCase> cases = {
      {"trimmed machine name", "uname -m ", machine()},
      {"blanks, tabs and line ends trimmed", "printf ' \\t a  b \\r\\n\\n'", "a  b"},
      {"error stream is not used", "echo err >&2", ""},
      {"non-zero exit", "echo out; exit 1", std::unexpected("exit status 1")},
      {"killed by a signal", "kill -9 $$", std::unexpected("signal: killed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(RunCommand(c.cmd), c.want);
    auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, "INFO");
    EXPECT_EQ(entries[0].message, "shell: " + c.cmd);
    EXPECT_EQ(entries[1].level, "INFO");
    EXPECT_EQ(entries[1].message, "Running Linux cmd: " + c.cmd);
  }
}

TEST(RunCommandTest, ExtraEnvironmentReachesOnlyTheChild) {
  LogCapture logs;
  const std::string value = "a'b \"c\" $(touch x) `y` \\n;";
  auto got = RunCommand("printf %s \"$MORVA_TEST_VALUE\"", {{"MORVA_TEST_VALUE", value}});
  EXPECT_EQ(got, value);
  EXPECT_EQ(std::getenv("MORVA_TEST_VALUE"), nullptr);
  // The inherited environment is still there beside the extra variable.
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(RunCommand("printf %s \"$PATH\"", {{"MORVA_TEST_VALUE", value}}), std::string(path));
}

// A descriptor the agent holds without close-on-exec still never reaches a child.
TEST(RunCommandTest, ChildHoldsOnlyItsStandardStreams) {
  LogCapture logs;
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // ls looks at the waiting shell from outside; ": " keeps the shell from exec'ing ls itself.
  auto fds = RunCommand("ls /proc/$$/fd; :");
  ::close(leaky);
  EXPECT_EQ(fds, "0\n1\n2");
}

// --- Command ------------------------------------------------------------------------------------

TEST(CommandTest, SuccessLogsNothingAndKeepsNoOutput) {
  test::TempDir dir;
  LogCapture logs;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto result = Command("echo to-out; echo to-err >&2; touch '" + (dir / "ran").string() + "'");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
  EXPECT_TRUE(logs.entries().empty());
}

TEST(CommandTest, FailureIsLoggedAsTextThenCommandLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -9 $$", "signal: killed"},
  };
  for (const auto& [cmd, failure] : cases) {
    SCOPED_TRACE(cmd);
    LogCapture logs;
    EXPECT_EQ(Command(cmd), std::unexpected(failure));
    auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, "ERROR");
    EXPECT_EQ(entries[0].firstLine(), failure);
    EXPECT_EQ(entries[1].level, "ERROR");
    EXPECT_EQ(entries[1].firstLine(), cmd);
  }
}

// --- the command safety net ---------------------------------------------------------------------

TEST(CommandSafetyNetTest, FaultBecomesOneFatalEntryAndNoFailure) {
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>()> body;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"exception", []() -> std::expected<void, std::string> { throw std::runtime_error("boom"); }, "boom"},
      {"anything else", []() -> std::expected<void, std::string> { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_TRUE(detail::RunGuarded("do it", c.body).has_value());
    auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "ERROR");
    EXPECT_TRUE(entries[0].message.starts_with("FATAL!do it panicked: " + c.fault + ", Stack:\n"))
        << entries[0].message;
  }
}

TEST(CommandSafetyNetTest, OrdinaryOutcomePassesThroughUnlogged) {
  LogCapture logs;
  EXPECT_EQ(detail::RunGuarded("x", [] { return std::expected<void, std::string>(std::unexpected("exit status 1")); }),
            std::unexpected(std::string("exit status 1")));
  EXPECT_TRUE(logs.entries().empty());
}

// Deep enough that the whole stack text is far longer than the net keeps.
std::expected<void, std::string> guardedAtDepth(int depth) {
  if (depth == 0)
    return detail::RunGuarded("deep", []() -> std::expected<void, std::string> { throw std::runtime_error("f"); });
  auto result = guardedAtDepth(depth - 1);
  asm volatile("" ::: "memory");  // keep the recursion a real call chain
  return result;
}

TEST(CommandSafetyNetTest, StackTextIsCutTo2048Bytes) {
  ASSERT_TRUE(log::WaitStackNamingReady(std::chrono::seconds(90)));
  LogCapture logs;
  EXPECT_TRUE(guardedAtDepth(80).has_value());
  auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string& message = entries[0].message;
  const std::string head = "FATAL!deep panicked: f, Stack:\n";
  ASSERT_TRUE(message.starts_with(head));
  // The logger's own stack follows on a new line and starts in the net's reporting function, which
  // the net's stack text leaves out.
  auto own = message.find("reportFault", head.size());
  ASSERT_NE(own, std::string::npos);
  auto ownLine = message.rfind('\n', own);
  ASSERT_GT(ownLine, head.size());
  EXPECT_EQ(ownLine - head.size(), 2048u);
}

}  // namespace
}  // namespace morva::softwareControl
