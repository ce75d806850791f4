#include "softwareControl/monitorProgram/collectorStarts.hpp"

#include <utility>

namespace morva::softwareControl {

std::optional<StartTicket> StartSlot::Claim() {
  std::lock_guard lock(mutex_);
  if (running_) return std::nullopt;
  running_ = ++lastTicket_;
  heldBack_ = false;
  return running_;
}

void StartSlot::Launched(StartTicket ticket) {
  std::lock_guard lock(mutex_);
  if (ticket == lastTicket_) launchToCheck_ = true;
}

void StartSlot::Returned(StartTicket ticket) {
  {
    std::lock_guard lock(mutex_);
    if (running_ != ticket) return;
    running_.reset();
  }
  returned_.notify_all();
}

bool StartSlot::Running() const {
  std::lock_guard lock(mutex_);
  return running_.has_value();
}

bool StartSlot::AwaitReturn(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return returned_.wait_for(lock, limit, [this] { return !running_; });
}

bool StartSlot::TakeLaunchToCheck() {
  std::lock_guard lock(mutex_);
  return std::exchange(launchToCheck_, false);
}

bool StartSlot::FirstHoldBack() {
  std::lock_guard lock(mutex_);
  return !std::exchange(heldBack_, true);
}

void StartSlot::ResetForTest() {
  {
    std::lock_guard lock(mutex_);
    running_.reset();
    launchToCheck_ = false;
    heldBack_ = false;
  }
  returned_.notify_all();
}

// Never destroyed: a detached start task may return while the process ends.
StartSlot& CollectorStarts() {
  static auto* slot = new StartSlot;
  return *slot;
}

}  // namespace morva::softwareControl
