#include "softwareControl/monitorProgram/processProbe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "utils/stringUtil.hpp"

extern char** environ;

namespace morva::softwareControl {
namespace {

namespace fs = std::filesystem;

// Long-running helpers under names no other process has: copies of sleep in a temporary directory.
class ProcessProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    unique_ = "morvaprobe" + std::to_string(::getpid()) + "x" + std::to_string(random());
  }

  void TearDown() override {
    for (pid_t pid : helpers_) stop(pid);
  }

  // Starts the copy of sleep called `name` and returns once the process shows its new command
  // line. The kernel's posix_spawn returns only after the exec; under user-mode emulation it
  // returns after a plain fork, while the child still shows this test's command line.
  pid_t startHelper(const std::string& name) {
    fs::path program = dir_ / name;
    if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
    std::string path = program.string();
    std::string seconds = "60";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    helpers_.push_back(pid);
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    EXPECT_TRUE(test::WaitUntil([&] { return test::ReadFile(cmdline).starts_with(path); }, std::chrono::seconds(30)))
        << name;
    return pid;
  }

  void stop(pid_t pid) {
    auto it = std::find(helpers_.begin(), helpers_.end(), pid);
    if (it == helpers_.end()) return;
    helpers_.erase(it);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  test::LogCapture logs_;
  test::TempDir dir_;
  std::string unique_;
  std::vector<pid_t> helpers_;
};

TEST_F(ProcessProbeTest, ListsEveryMatchingProcessAndSkipsAwkLines) {
  pid_t first = startHelper(unique_);
  pid_t second = startHelper(unique_);
  startHelper(unique_ + "-awk");  // holds the name, but also "awk": never counts

  std::string pids = IsProcessExist(unique_);
  EXPECT_EQ(sorted(test::Lines(pids)), sorted({std::to_string(first), std::to_string(second)}));
  EXPECT_EQ(pids, utils::TrimSpace(pids));

  // The two Info lines show the fixed listing; the name is not part of any command text.
  auto entries = logs_.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "INFO");
  EXPECT_EQ(entries[1].level, "INFO");
  ASSERT_TRUE(entries[0].message.starts_with("shell: ps aux")) << entries[0].message;
  std::string listing = entries[0].message.substr(std::string("shell: ").size());
  EXPECT_EQ(entries[1].message, "Running Linux cmd: " + listing);
  EXPECT_EQ(listing.find(unique_), std::string::npos);

  stop(first);
  EXPECT_EQ(GetPid(unique_), std::to_string(second));
  stop(second);
  EXPECT_EQ(IsProcessExist(unique_), "");
}

TEST_F(ProcessProbeTest, NameIsSearchedLiterally) {
  // Quotes, shell and awk syntax and a backslash escape all stay plain characters of the name.
  const std::string odd = unique_ + "'q\"d;$(x)`y`\\tz|&*";
  pid_t pid = startHelper(odd);
  EXPECT_EQ(IsProcessExist(odd), std::to_string(pid));
  // The same name with "\t" taken as an escape would be another name.
  EXPECT_EQ(IsProcessExist(unique_ + "'q\"d;$(x)`y`\tz|&*"), "");
}

TEST_F(ProcessProbeTest, ShellTextInANameRunsNothing) {
  auto canary = [&](int i) { return (dir_ / ("pwned" + std::to_string(i))).string(); };
  const std::vector<std::string> names = {
      "x'; touch " + canary(1) + "; '",
      "$(touch " + canary(2) + ")",
      "`touch " + canary(3) + "`",
      "\"; touch " + canary(4) + "; \"",
      "\") > 0) { system(\"touch " + canary(5) + "\") } #",
      "'\"$(touch " + canary(6) + ")\"'",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(IsProcessExist(name), "");
  }
  for (int i = 1; i <= static_cast<int>(names.size()); ++i) EXPECT_FALSE(fs::exists(canary(i))) << canary(i);
}

}  // namespace
}  // namespace morva::softwareControl
