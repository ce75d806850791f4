#pragma once
// Helpers shared by the unit and integration tests: temporary directories, file contents, and
// child processes with captured output and a deadline.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace morva::test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the life of the object.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& dir);
  ~ScopedWorkingDirectory();

 private:
  std::filesystem::path previous_;
};

// Sets an environment variable for the life of the object, then puts back what it held (or removes it
// again).
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::string& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

void WriteFile(const std::filesystem::path& path, const std::string& content);
std::string ReadFile(const std::filesystem::path& path);

struct ProcessResult {
  int exitStatus = -1;    // the exit status, or -1 when the process was killed or did not exit
  bool timedOut = false;  // still running at the deadline, then killed
  std::string out;
  std::string err;
};

// The command line that starts one of this build's own programs (the agent, the reference server, a
// helper) from a test: argv itself, or, where the environment variable MORVA_TEST_LAUNCHER names a
// launcher, its blank-separated words before argv. A build for another processor runs its tests
// under user-mode emulation, where the machine cannot exec the target's programs by itself; the
// launcher is then the emulator, e.g. "qemu-aarch64-static -L /path/to/sysroot".
std::vector<std::string> Launched(std::vector<std::string> argv);

// Runs argv[0] (a path) in `cwd` with the extra environment, stdin from /dev/null, and collects both
// streams. A process still running after `deadline` is killed (SIGTERM, then SIGKILL).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                         std::chrono::milliseconds deadline, const std::map<std::string, std::string>& extraEnv = {});

// A child process running beside the test, its output going to files; stopped (its whole process
// group) when the object goes.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                    const std::map<std::string, std::string>& extraEnv = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  void stop();
  // Ends the process and its group with SIGKILL at once, as a crash or "kill -9" would: no handler
  // runs, nothing is cleaned up.
  void kill();
  bool running();
  int pid() const { return pid_; }  // -1 once stopped
  std::string out() const;
  std::string err() const;

 private:
  TempDir outputDir_;
  int pid_ = -1;
};

// The user nobody and the group nogroup, as an unprivileged local user of the terminal.
struct LocalUser {
  uid_t uid;
  gid_t gid;
};
LocalUser Nobody();

// Runs `body` in a forked child that has dropped to Nobody() (no supplementary groups) for good,
// as any local user would run it; the child's exit status, or -1 when the drop failed or the
// child did not exit. `body` should do little beyond system calls: the child of a process with
// threads must not take locks that another thread may have held at the fork.
int RunAsNobody(const std::function<int()>& body);

// Polls `condition` every 50 ms until it holds or `limit` has passed; returns its last value.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// The MD5 and the SHA-256 of bytes in lower-case hexadecimal, as the agent compares them.
std::string Md5Of(std::string_view bytes);
std::string Sha256Of(std::string_view bytes);

}  // namespace morva::test
