// A process killed (SIGKILL) in the middle of its rewrites leaves every file whole and no temporary
// file behind once the next start has tidied up.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "file_do/file.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

extern char** environ;

namespace morva::test {
namespace {

std::vector<std::string> temporariesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST(RewriteFaults, KilledMidRewriteLeavesWholeFilesAndNothingBehind) {
  TempDir dir;
  WriteFile(dir / "conf/init.json", R"({"ServerAddress":"http://192.0.2.1/start","Pad":""})");
  WriteFile(dir / "conf/programs.json", R"({"app":{"version":"start"}})");
  std::mt19937 random(20261216);
  std::size_t leftBehind = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    pid_t pid = -1;
    std::string where = dir.str();
    std::vector<std::string> args = Launched({MORVA_REWRITER, where});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, where.c_str());
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // A random moment inside the rewrite loop: the kill is the fault under test.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 40000)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    for (const char* file : {"conf/init.json", "conf/programs.json"}) {
      auto parsed = utils::ParseJsonObject(ReadFile(dir / file));
      ASSERT_TRUE(parsed) << file << ": " << ReadFile(dir / file);
      EXPECT_FALSE(parsed->empty()) << file;
    }
    leftBehind += temporariesIn(dir / "conf").size();
    file_do::RemoveStaleTemporaries((dir / "conf").string());  // what the next start does
    EXPECT_EQ(temporariesIn(dir / "conf"), std::vector<std::string>{});
  }
  RecordProperty("temporaries_left_by_kills", static_cast<int>(leftBehind));
}

}  // namespace
}  // namespace morva::test
