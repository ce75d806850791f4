#include "base/fdIo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/uniqueFd.hpp"

namespace morva::base {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  UniqueFd read, write;
};

// While it lives, SIGUSR1 runs a handler installed without SA_RESTART, so a blocked read or write
// that it hits fails with EINTR (or returns short) instead of being restarted by the kernel.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) { ++delivered; };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, &previous_);
    delivered = 0;
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }

  static inline std::atomic<int> delivered{0};

 private:
  struct sigaction previous_ {};
};

// Waits until the thread sleeps in the kernel, which is where these threads block.
void awaitBlocked(const std::atomic<pid_t>& tid) {
  for (int i = 0; i < 10000; ++i) {
    if (pid_t id = tid.load(); id != 0) {
      std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close != std::string::npos && line.substr(close + 2, 1) == "S") return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the thread never blocked";
}

// Signals the blocked thread and waits until the handler has run, so that the next signal is not
// merged with this one.
void interrupt(std::thread& thread) {
  int before = InterruptingSignal::delivered;
  ::pthread_kill(thread.native_handle(), SIGUSR1);
  while (InterruptingSignal::delivered == before) std::this_thread::yield();
}

TEST(ReadAll, GoesOnAfterASignalInterruptsTheRead) {
  InterruptingSignal signal;
  Pipe pipe;
  std::atomic<pid_t> tid{0};
  std::expected<std::string, int> got;
  std::thread reader([&] {
    tid = ::gettid();
    got = ReadAll(pipe.read.get());
  });
  awaitBlocked(tid);
  interrupt(reader);
  awaitBlocked(tid);
  ASSERT_TRUE(WriteAll(pipe.write.get(), "after the signal"));
  pipe.write.reset();
  reader.join();
  EXPECT_EQ(InterruptingSignal::delivered, 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "after the signal");
}

// Far more than a pipe holds, so the writer blocks. A signal that hits the first write once it has
// filled the pipe makes it come back short; a second one hits the next write before it has moved a
// byte, which fails with EINTR. Every byte still arrives once and in order.
TEST(WriteAll, EveryByteArrivesThroughShortWritesAndSignals) {
  InterruptingSignal signal;
  Pipe pipe;
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  std::atomic<pid_t> tid{0};
  std::expected<void, int> written;
  std::thread writer([&] {
    tid = ::gettid();
    written = WriteAll(pipe.write.get(), payload);
    pipe.write.reset();
  });
  for (int i = 0; i < 2; ++i) {
    awaitBlocked(tid);
    interrupt(writer);
  }
  auto got = ReadAll(pipe.read.get());
  writer.join();
  EXPECT_EQ(InterruptingSignal::delivered, 2);
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == payload) << got->size() << " bytes arrived of " << payload.size();
}

TEST(ReadWriteAll, FailuresAreTheErrorNumbers) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto written = WriteAll(full.get(), "no room");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), ENOSPC);

  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  auto read = ReadAll(directory.get());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), EISDIR);
}

}  // namespace
}  // namespace morva::base
