#pragma once
// A value that one task replaces while others read it: every read is a whole copy taken under the
// value's own lock, so a reader never sees half of a change. Safe from any thread.
#include <mutex>
#include <utility>

namespace morva::base {

template <class T>
class LiveValue {
 public:
  LiveValue() = default;
  explicit LiveValue(T initial) : value_(std::move(initial)) {}
  LiveValue(const LiveValue&) = delete;
  LiveValue& operator=(const LiveValue&) = delete;

  T Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void Set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Applies `change` to the value under the lock and returns a copy of the result.
  template <class Change>
  T Update(Change&& change) {
    std::lock_guard lock(mutex_);
    std::forward<Change>(change)(value_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};  // guarded by mutex_
};

}  // namespace morva::base
