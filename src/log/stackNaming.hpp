#pragma once
// The naming process: a process of its own that reads the debug information once and names program
// counters on request, so that the agent keeps none of that memory. NamingProcess is the agent's
// side of it. Not locked: one caller at a time.
#include <chrono>
#include <optional>
#include <vector>

#include "base/uniqueFd.hpp"
#include "log/stackNamingProtocol.hpp"

namespace morva::log::stack {

// Reading the debug information takes a fraction of a second on an idle machine; on a slow or busy
// one it may take many, and the agent goes on without names meanwhile. A naming process that takes
// longer than this ends.
inline constexpr std::chrono::seconds kNamingLoadLimit{120};

class NamingProcess {
 public:
  // Starts the process ahead of the first request, so that it reads the debug information early.
  void Start();

  // Whether a process has read the debug information and is there to answer, waiting for that until
  // the deadline.
  bool WaitReady(std::chrono::steady_clock::time_point deadline);

  // The frames of the program counters, in order: as many as were named. A request waits for the
  // process to read the debug information until the deadline; once such a wait ran out, the machine
  // is slow, and for a while requests do not wait for that at all. A process that ended while idle
  // is replaced; one that overruns a request's deadline is dropped.
  std::vector<Frames> Name(const Pcs& pcs);

 private:
  bool peerEnded() const;
  void endedBeforeReady();

  base::UniqueFd socket_;
  bool ready_ = false;
  // When a wait for the debug information last ran out.
  std::optional<std::chrono::steady_clock::time_point> slowSince_;
  int deathsBeforeReady_ = 0;
};

}  // namespace morva::log::stack
