// Stack texts without a resident symbol table.
//
// Reading the debug information that names a frame costs megabytes (the binary's debug sections
// and the tables built from them, and those of every library whose debug symbols the machine
// carries). The agent keeps none of it: the calling thread collects its program counters, those
// named before come from a small cache, and the others are named by a child process forked for
// the purpose, which reads the debug information, writes the frames into a pipe and ends, taking
// that memory with it. Errors come from few call sites, so after the first few entries the cache
// names nearly every frame.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <backtrace.h>
#include <cxxabi.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cHandle.hpp"
#include "base/fdIo.hpp"
#include "base/uniqueFd.hpp"
#include "log/log.hpp"

namespace morva::log {
namespace {

constexpr std::size_t kMaxFrames = 64;
// Program counters remembered with their frames; the cache starts over when it is full.
constexpr std::size_t kMaxCachedPcs = 1024;

using Pcs = std::vector<std::uintptr_t>;
// The frames at one program counter: the function itself and those inlined into it, innermost
// first, each "function\n\tfile:line".
using Frames = std::vector<std::string>;

struct PcCollect {
  Pcs pcs;
  std::size_t skip;
};

_Unwind_Reason_Code collectPc(_Unwind_Context* context, void* data) {
  auto& collect = *static_cast<PcCollect*>(data);
  int beforeInstruction = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (pc == 0) return _URC_END_OF_STACK;
  // A return address points past the call: step back into it, so that the line is the call's.
  if (beforeInstruction == 0) --pc;
  if (collect.skip > 0) {
    --collect.skip;
    return _URC_NO_REASON;
  }
  collect.pcs.push_back(pc);
  return collect.pcs.size() >= kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The calling thread's program counters from its caller outwards, after dropping `skip` frames.
[[gnu::noinline]] Pcs stackPcs(std::size_t skip) {
  PcCollect collect{{}, skip + 1};  // and this function's own frame
  collect.pcs.reserve(kMaxFrames);
  _Unwind_Backtrace(collectPc, &collect);
  return collect.pcs;
}

// ---- the symbolising child ----

std::string demangled(const char* name) {
  int status = 0;
  base::CHandle<char, ::free> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status));
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::string frameText(const std::string& function, const char* file, int line) {
  return function + "\n\t" + (file ? file : "?") + ':' + std::to_string(line);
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
  Naming naming{state, pc, {}};
  backtrace_pcinfo(
      state, pc,
      [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
        auto& naming = *static_cast<Naming*>(data);
        std::string name = symbolAt(naming.state, naming.pc);
        if (name.empty() && function != nullptr) name = demangled(function);
        if (!name.empty()) naming.frames.push_back(frameText(name, file, line));
        return naming.frames.size() >= kMaxFrames ? 1 : 0;
      },
      [](void*, const char*, int) {}, &naming);
  return naming.frames;
}

void appendNumber(std::string& out, std::uint32_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); }

// What the child writes: for each program counter in order, its number of frames and each frame
// as a length and the text.
std::string encodeFrames(const std::vector<Frames>& named) {
  std::string out;
  for (const auto& frames : named) {
    appendNumber(out, static_cast<std::uint32_t>(frames.size()));
    for (const auto& frame : frames) {
      appendNumber(out, static_cast<std::uint32_t>(frame.size()));
      out += frame;
    }
  }
  return out;
}

bool takeNumber(std::string_view& in, std::uint32_t& n) {
  if (in.size() < sizeof n) return false;
  std::memcpy(&n, in.data(), sizeof n);
  in.remove_prefix(sizeof n);
  return true;
}

// The frames of as many program counters as the child's output holds in whole.
std::vector<Frames> decodeFrames(std::string_view in, std::size_t expected) {
  std::vector<Frames> named;
  while (named.size() < expected) {
    std::uint32_t count = 0;
    if (!takeNumber(in, count) || count > kMaxFrames) break;
    Frames frames;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t size = 0;
      if (!takeNumber(in, size) || size > in.size()) return named;
      frames.emplace_back(in.substr(0, size));
      in.remove_prefix(size);
    }
    named.push_back(std::move(frames));
  }
  return named;
}

// ---- the naming process ----
//
// The naming process is forked twice (so that it is nobody's child to reap but the system's), reads
// the debug information once, says so with one byte, and answers requests on a socket: a count and
// that many program counters in, the length of the answer and the encoded frames out. It ends when
// the agent closes the socket or ends, when no request came for kNamingIdle, when reading the
// debug information takes longer than kNamingLoadLimit, and, whatever it is doing, after an alarm
// of kNamingIdle + kNamingDeadline without a finished request.

constexpr auto kNamingIdle = std::chrono::seconds(10);
constexpr auto kNamingDeadline = std::chrono::seconds(10);
// Reading the debug information takes a fraction of a second on an idle machine; on a slow or busy
// one it may take many, and the agent goes on without names meanwhile.
constexpr auto kNamingLoadLimit = std::chrono::seconds(120);
constexpr char kNamingReady = 'R';

enum class Received { kAll, kTimedOut, kClosed };

// Reads exactly `size` bytes before the deadline, or says why not.
Received receiveSome(int fd, char* into, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    auto waitMs = std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max());
    int n = ::poll(&ready, 1, static_cast<int>(waitMs));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Received::kTimedOut;
    if (n < 0) return Received::kClosed;
    ssize_t got = ::recv(fd, into, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Received::kClosed;
    into += got;
    size -= static_cast<std::size_t>(got);
  }
  return Received::kAll;
}

bool receiveBefore(int fd, char* into, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  return receiveSome(fd, into, size, deadline) == Received::kAll;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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
  if (n <= 0 || !receiveBefore(fd, reinterpret_cast<char*>(&count), sizeof count, deadline) || count > kMaxFrames)
    return std::nullopt;
  Pcs pcs(count);
  if (!receiveBefore(fd, reinterpret_cast<char*>(pcs.data()), count * sizeof(std::uintptr_t), deadline))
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
  if (!sendAll(fd, std::string_view(&kNamingReady, 1))) ::_exit(0);
  while (auto pcs = receiveRequest(fd)) {
    std::vector<Frames> named;
    named.reserve(pcs->size());
    for (std::uintptr_t pc : *pcs) named.push_back(state ? framesAt(state, pc) : Frames{});
    std::string answer = encodeFrames(named);
    std::string reply;
    appendNumber(reply, static_cast<std::uint32_t>(answer.size()));
    reply += answer;
    if (!sendAll(fd, reply)) break;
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

class NamingProcess {
 public:
  // Starts the process ahead of the first request, so that it reads the debug information early.
  void Start() {
    if (socket_ && !(ready_ && peerEnded())) return;
    socket_.reset();
    if (deathsBeforeReady_ >= kDeathsBeforeGivingUp) return;
    socket_ = startNamingProcess();
    ready_ = false;
  }

  // Whether a process has read the debug information and is there to answer, waiting for that until
  // the deadline.
  bool WaitReady(std::chrono::steady_clock::time_point deadline) {
    Start();
    if (ready_ || !socket_) return ready_;
    char said = 0;
    switch (receiveSome(socket_.get(), &said, 1, deadline)) {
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

  // The frames of the program counters, in order: as many as were named. A request waits for the
  // process to read the debug information until the deadline; once such a wait ran out, the machine
  // is slow, and for a while requests do not wait for that at all. A process that ended while idle
  // is replaced; one that overruns a request's deadline is dropped.
  std::vector<Frames> Name(const Pcs& pcs) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto now = std::chrono::steady_clock::now();
      bool slow = slowSince_ && now - *slowSince_ < kSlowRemembered;
      if (!WaitReady(slow ? now : now + kNamingDeadline)) {
        if (socket_ && !slow) slowSince_ = now;  // still reading
        return {};
      }
      std::string request;
      appendNumber(request, static_cast<std::uint32_t>(pcs.size()));
      request.append(reinterpret_cast<const char*>(pcs.data()), pcs.size() * sizeof(std::uintptr_t));
      auto deadline = std::chrono::steady_clock::now() + kNamingDeadline;
      std::uint32_t size = 0;
      bool sent = sendAll(socket_.get(), request);
      if (sent && receiveBefore(socket_.get(), reinterpret_cast<char*>(&size), sizeof size, deadline)) {
        std::string answer(size, '\0');
        if (receiveBefore(socket_.get(), answer.data(), size, deadline)) return decodeFrames(answer, pcs.size());
        socket_.reset();
        return {};
      }
      socket_.reset();
      if (std::chrono::steady_clock::now() >= deadline) return {};
    }
    return {};
  }

 private:
  // A process that keeps ending before it is ready (killed, out of memory, a broken binary) is not
  // started again: each would cost a load of the debug information for nothing.
  static constexpr int kDeathsBeforeGivingUp = 3;
  static constexpr std::chrono::minutes kSlowRemembered{10};

  bool peerEnded() const {
    pollfd state{socket_.get(), POLLRDHUP, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void endedBeforeReady() {
    socket_.reset();
    ++deathsBeforeReady_;
  }

  base::UniqueFd socket_;
  bool ready_ = false;
  // When a wait for the debug information last ran out.
  std::optional<std::chrono::steady_clock::time_point> slowSince_;
  int deathsBeforeReady_ = 0;
};

// A frame that no child could name: its address, so that the entry still shows the depth.
std::string unnamedFrame(std::uintptr_t pc) {
  char address[2 + 2 * sizeof pc + 1];
  std::snprintf(address, sizeof address, "0x%zx", static_cast<std::size_t>(pc));
  return frameText(address, nullptr, 0);
}

// ---- the cache ----

// The frames of program counters named before. A counter whose naming failed is not remembered,
// so that the next entry asks again.
class FrameCache {
 public:
  std::string StackText(const Pcs& pcs) {
    nameUnknown(pcs);
    std::string text;
    std::size_t count = 0;
    auto add = [&](const std::string& frame) {
      if (count++ >= kMaxFrames) return;
      if (!text.empty()) text += '\n';
      text += frame;
    };
    for (std::uintptr_t pc : pcs) {
      auto known = cached_.find(pc);
      if (known == cached_.end()) {
        add(unnamedFrame(pc));
        continue;
      }
      for (const auto& frame : known->second) add(frame);
    }
    return text;
  }

  void StartNaming() { naming_.Start(); }
  bool WaitNamingReady(std::chrono::steady_clock::time_point deadline) { return naming_.WaitReady(deadline); }

 private:
  void nameUnknown(const Pcs& pcs) {
    Pcs unknown;
    for (std::uintptr_t pc : pcs)
      if (!cached_.contains(pc)) unknown.push_back(pc);
    if (unknown.empty()) return;
    std::vector<Frames> named = naming_.Name(unknown);
    if (cached_.size() + named.size() > kMaxCachedPcs) cached_.clear();
    for (std::size_t i = 0; i < named.size(); ++i) cached_[unknown[i]] = std::move(named[i]);
  }

  NamingProcess naming_;
  std::unordered_map<std::uintptr_t, Frames> cached_;
};

// One naming at a time: the cache is shared, and one naming process is enough.
struct StackNaming {
  std::mutex lock;
  FrameCache cache;
};

StackNaming& stackNaming() {
  static StackNaming naming;
  return naming;
}

}  // namespace

[[gnu::noinline]] std::string StackText(std::size_t skip) {
  Pcs pcs = stackPcs(skip + 1);  // and this function's own frame
  StackNaming& naming = stackNaming();
  std::lock_guard lock(naming.lock);
  return naming.cache.StackText(pcs);
}

void StartStackNaming() {
  StackNaming& naming = stackNaming();
  std::lock_guard lock(naming.lock);
  naming.cache.StartNaming();
}

bool WaitStackNamingReady(std::chrono::milliseconds timeout) {
  StackNaming& naming = stackNaming();
  std::lock_guard lock(naming.lock);
  // No load takes longer than the naming process is given for it.
  timeout = std::min<std::chrono::milliseconds>(timeout, kNamingLoadLimit);
  return naming.cache.WaitNamingReady(std::chrono::steady_clock::now() + timeout);
}

std::string FatalStackText(std::size_t skip) {
  std::string stack = StackText(skip + 1);  // and this function's own frame
  if (stack.size() > kFatalStackBytes) stack.resize(kFatalStackBytes);
  return stack;
}

}  // namespace morva::log
