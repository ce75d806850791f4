#include "softwareControl/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/uniqueFd.hpp"
#include "utils/stringUtil.hpp"

extern char** environ;

namespace morva::softwareControl {
namespace {

using base::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe2: " + utils::ErrnoText(errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // With a standard stream of the agent closed, the write end may land on 0-2; keep it above them
  // so that the child's dup2 onto 1 or 2 never clobbers another end or keeps close-on-exec.
  if (pipe.write.get() <= STDERR_FILENO) {
    int moved = ::fcntl(pipe.write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected("fcntl: " + utils::ErrnoText(errno));
    pipe.write.reset(moved);
  }
  return pipe;
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

int waitFor(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A started child that is reaped exactly once. One left behind by a failure or an exception is
// killed and reaped rather than left as a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitFor(pid_, status);
  }

  std::expected<int, std::string> Wait() {
    int status = 0;
    int err = waitFor(std::exchange(pid_, -1), status);
    if (err != 0) return std::unexpected("wait: " + utils::ErrnoText(err));
    return status;
  }

 private:
  pid_t pid_;
};

// The agent's environment with the extra variables put over it.
std::vector<std::string> mergedEnvironment(const ChildEnv& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [extraName, value] : extra) replaced = replaced || extraName == name;
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads every captured stream to its end. Both are drained together, so a child that fills one
// pipe while the agent waits on the other cannot stall.
std::optional<std::string> drain(std::vector<pollfd>& fds, const std::vector<std::string*>& sinks) {
  std::array<char, 16384> buffer;
  std::size_t open = fds.size();
  while (open > 0) {
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return "poll: " + utils::ErrnoText(errno);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of stream, or a read error that leaves nothing more to collect.
      fds[i].fd = -1;
      --open;
    }
  }
  return std::nullopt;
}

}  // namespace

bool ChildResult::Succeeded() const { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }

std::expected<ChildResult, std::string> RunChild(const ChildSpec& request) {
  if (request.argv.empty()) return std::unexpected(std::string("exec: no command"));
  const std::string& program = request.argv.front();
  auto spawnFailure = [&](int err) { return std::unexpected("fork/exec " + program + ": " + utils::ErrnoText(err)); };

  std::optional<Pipe> outPipe;
  std::optional<Pipe> errPipe;
  if (request.out == ChildStream::Capture) {
    auto made = makePipe();
    if (!made) return std::unexpected(made.error());
    outPipe = std::move(*made);
  }
  if (request.err == ChildStream::Capture) {
    auto made = makePipe();
    if (!made) return std::unexpected(made.error());
    errPipe = std::move(*made);
  }

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return spawnFailure(ENOMEM);
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto connect = [&](const std::optional<Pipe>& pipe, int target) {
    if (rc != 0) return;
    rc = pipe ? ::posix_spawn_file_actions_adddup2(actions.get(), pipe->write.get(), target)
              : ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
  };
  connect(outPipe, STDOUT_FILENO);
  connect(errPipe, STDERR_FILENO);
  // Descriptors that some library opened without close-on-exec must not reach the child either.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // The agent's own signal mask and ignored signals (a library may ignore SIGPIPE) are no business
  // of the child: it starts with every signal at its default and none blocked.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return spawnFailure(rc);

  std::vector<std::string> args = request.argv;
  auto argp = pointersTo(args);
  std::vector<std::string> envTexts;
  std::vector<char*> envp;
  if (!request.extraEnv.empty()) {
    envTexts = mergedEnvironment(request.extraEnv);
    envp = pointersTo(envTexts);
  }

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argp.data(),
                     envp.empty() ? environ : envp.data());
  if (rc != 0) return spawnFailure(rc);
  Child child(pid);

  // Only the child may hold the write ends now, so end of stream means the child (and whatever it
  // left running with those streams) is done writing.
  ChildResult result;
  std::vector<pollfd> fds;
  std::vector<std::string*> sinks;
  if (outPipe) {
    outPipe->write.reset();
    fds.push_back({outPipe->read.get(), POLLIN, 0});
    sinks.push_back(&result.out);
  }
  if (errPipe) {
    errPipe->write.reset();
    fds.push_back({errPipe->read.get(), POLLIN, 0});
    sinks.push_back(&result.err);
  }
  if (auto failure = drain(fds, sinks)) return std::unexpected(*failure);

  auto status = child.Wait();
  if (!status) return std::unexpected(status.error());
  result.waitStatus = *status;
  return result;
}

std::string WaitStatusText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    const char* description = ::sigdescr_np(sig);
    std::string name = description != nullptr ? description : "signal " + std::to_string(sig);
    if (!name.empty()) name[0] = base::AsciiLower(name[0]);
    std::string text = "signal: " + name;
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(waitStatus);
}

}  // namespace morva::softwareControl
