// The naming process is forked twice (so that it is nobody's child to reap but the system's), reads
// the debug information once, says so with one byte, and answers requests on a socket. It ends when
// the agent closes the socket or ends, when no request came for kNamingIdle, when reading the
// debug information takes longer than kNamingLoadLimit, and, whatever it is doing, after an alarm
// of kNamingIdle + kNamingDeadline without a finished request.
#include "log/stackNaming.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <backtrace.h>
#include <cxxabi.h>
#include <cerrno>
#include <string>

#include "base/cHandle.hpp"

namespace morva::log::stack {
namespace {

constexpr auto kNamingIdle = std::chrono::seconds(10);
constexpr auto kNamingDeadline = std::chrono::seconds(10);

// ---- naming frames, in the naming process ----

std::string demangled(const char* name) {
  int status = 0;
  base::CHandle<char, ::free> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status));
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

struct Naming {
  backtrace_state* state;
  std::uintptr_t pc;
  Frames frames;
};

// The symbol table gives the full (qualified) name of the function at pc.
std::string symbolAt(backtrace_state* state, std::uintptr_t pc) {
  std::string name;
  backtrace_syminfo(
      state, pc,
      [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
        if (symbol != nullptr) *static_cast<std::string*>(data) = demangled(symbol);
      },
      [](void*, const char*, int) {}, &name);
  return name;
}

Frames framesAt(backtrace_state* state, std::uintptr_t pc) {
  Naming request{state, pc, {}};
  backtrace_pcinfo(
      state, pc,
      [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
        auto& naming = *static_cast<Naming*>(data);
        std::string name = symbolAt(naming.state, naming.pc);
        if (name.empty() && function != nullptr) name = demangled(function);
        if (!name.empty()) naming.frames.push_back(FrameText(name, file, line));
        return naming.frames.size() >= kMaxFrames ? 1 : 0;
      },
      [](void*, const char*, int) {}, &request);
  return request.frames;
}

// ---- the naming process ----

// The agent's descriptors (listening sockets, open files) are none of the naming process's
// business: keeping them open would outlive the agent by as long as the naming process lives.
void closeAllBut(int keep) {
  bool below = keep == 3 || ::close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0;
  if (below && ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) return;
  for (int fd = 3; fd < 4096; ++fd)
    if (fd != keep) ::close(fd);
}

// Nor are its standard streams: a pipe on the agent's output would stay open after the agent ended,
// and whoever reads it would wait for the naming process too.
void detachStandardStreams() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
}

std::optional<Pcs> receiveRequest(int fd) {
  pollfd ready{fd, POLLIN, 0};
  const int idleMs = static_cast<int>(std::chrono::milliseconds(kNamingIdle).count());
  int n;
  do {
    n = ::poll(&ready, 1, idleMs);
  } while (n < 0 && errno == EINTR);
  // The agent writes a request in one piece: it has no reason to take long once it has begun.
  auto deadline = std::chrono::steady_clock::now() + kNamingDeadline;
  std::uint32_t count = 0;
  if (n <= 0 || !ReceiveBefore(fd, reinterpret_cast<char*>(&count), sizeof count, deadline) || count > kMaxFrames)
    return std::nullopt;
  Pcs pcs(count);
  if (!ReceiveBefore(fd, reinterpret_cast<char*>(pcs.data()), count * sizeof(std::uintptr_t), deadline))
    return std::nullopt;
  return pcs;
}

[[noreturn]] void serveNaming(int fd) {
  closeAllBut(fd);
  detachStandardStreams();
  // The thread that forked it may have blocked signals; the alarms must reach it.
  ::signal(SIGALRM, SIG_DFL);
  sigset_t alarm;
  ::sigemptyset(&alarm);
  ::sigaddset(&alarm, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
  ::alarm(static_cast<unsigned>(kNamingLoadLimit.count()));
  backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/0, nullptr, nullptr);
  // Read the debug information now, while the agent is busy with other things.
  if (state) (void)framesAt(state, reinterpret_cast<std::uintptr_t>(&serveNaming));
  const auto alarmSeconds = static_cast<unsigned>((kNamingIdle + kNamingDeadline).count());
  ::alarm(alarmSeconds);
  if (!SendAll(fd, std::string_view(&kNamingReady, 1))) ::_exit(0);
  while (auto pcs = receiveRequest(fd)) {
    std::vector<Frames> named;
    named.reserve(pcs->size());
    for (std::uintptr_t pc : *pcs) named.push_back(state ? framesAt(state, pc) : Frames{});
    if (!SendAll(fd, EncodeAnswer(named))) break;
    ::alarm(alarmSeconds);
  }
  ::_exit(0);
}

void reap(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// The agent's end of the socket to a new naming process; none when it cannot be started.
base::UniqueFd startNamingProcess() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  base::UniqueFd ours(ends[0]);
  base::UniqueFd theirs(ends[1]);
  pid_t middle = ::fork();
  if (middle < 0) return {};
  if (middle == 0) {
    // Only async-signal-safe calls between the two forks: _Fork runs no fork handlers.
    ::close(ends[0]);
    if (::_Fork() == 0) serveNaming(ends[1]);
    ::_exit(0);
  }
  reap(middle);
  return ours;
}

// ---- the agent's side ----

// A process that keeps ending before it is ready (killed, out of memory, a broken binary) is not
// started again: each would cost a load of the debug information for nothing.
constexpr int kDeathsBeforeGivingUp = 3;
constexpr std::chrono::minutes kSlowRemembered{10};

}  // namespace

void NamingProcess::Start() {
  if (socket_ && !(ready_ && peerEnded())) return;
  socket_.reset();
  if (deathsBeforeReady_ >= kDeathsBeforeGivingUp) return;
  socket_ = startNamingProcess();
  ready_ = false;
}

bool NamingProcess::WaitReady(std::chrono::steady_clock::time_point deadline) {
  Start();
  if (ready_ || !socket_) return ready_;
  char said = 0;
  switch (ReceiveSome(socket_.get(), &said, 1, deadline)) {
    case Received::kAll:
      ready_ = said == kNamingReady;
      if (ready_)
        deathsBeforeReady_ = 0;
      else
        endedBeforeReady();
      break;
    case Received::kTimedOut: break;
    case Received::kClosed: endedBeforeReady(); break;
  }
  return ready_;
}

std::vector<Frames> NamingProcess::Name(const Pcs& pcs) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto now = std::chrono::steady_clock::now();
    bool slow = slowSince_ && now - *slowSince_ < kSlowRemembered;
    if (!WaitReady(slow ? now : now + kNamingDeadline)) {
      if (socket_ && !slow) slowSince_ = now;  // still reading
      return {};
    }
    std::string request = EncodeRequest(pcs);
    auto deadline = std::chrono::steady_clock::now() + kNamingDeadline;
    std::uint32_t size = 0;
    bool sent = SendAll(socket_.get(), request);
    if (sent && ReceiveBefore(socket_.get(), reinterpret_cast<char*>(&size), sizeof size, deadline)) {
      std::string answer(size, '\0');
      if (ReceiveBefore(socket_.get(), answer.data(), size, deadline)) return DecodeFrames(answer, pcs.size());
      socket_.reset();
      return {};
    }
    socket_.reset();
    if (std::chrono::steady_clock::now() >= deadline) return {};
  }
  return {};
}

bool NamingProcess::peerEnded() const {
  pollfd state{socket_.get(), POLLRDHUP, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void NamingProcess::endedBeforeReady() {
  socket_.reset();
  ++deathsBeforeReady_;
}

}  // namespace morva::log::stack
