#pragma once
// The collector's start commands, one at a time. A start holds the slot from its launch until its
// command returns, which may be never (a collector kept in the foreground under a name the probe
// does not see); while it holds it, no other start is launched. Each launched start is checked once,
// by the first gateway loop pass that begins after its launch.
//
// Thread safety: every member may be called from any thread; the start tasks only call Returned.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace morva::softwareControl {

// Which start a call is about. Tickets grow for the life of the process, so a start task that ends
// after ResetForTest never frees a later start's slot.
using StartTicket = std::uint64_t;

class StartSlot {
 public:
  // The slot for a new start, or none while the previous start's command has not returned.
  std::optional<StartTicket> Claim();

  // The claimed start is on its way: the next pass checks whether its collector runs.
  void Launched(StartTicket ticket);

  // Its command returned, or its launch failed: the slot is free again. A stale ticket changes
  // nothing.
  void Returned(StartTicket ticket);

  // Whether a start's command is still running.
  bool Running() const;

  // Waits at most `limit` for the running start (if any) to return; true when none runs.
  bool AwaitReturn(std::chrono::milliseconds limit);

  // For a pass, once: whether a start was launched since the pass before took this.
  bool TakeLaunchToCheck();

  // True for the first hold-back while one start holds the slot, false for the later ones: one log
  // entry for each start that keeps others waiting.
  bool FirstHoldBack();

  // Free, nothing to check, as when the process starts.
  void ResetForTest();

 private:
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  StartTicket lastTicket_ = 0;
  std::optional<StartTicket> running_;
  bool launchToCheck_ = false;
  bool heldBack_ = false;
};

// The process's one slot.
StartSlot& CollectorStarts();

}  // namespace morva::softwareControl
