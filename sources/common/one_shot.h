#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace zelko {

// One answer handed from the thread that completes some work to the threads that wait for it
// with a deadline. A waiter that gives up abandons the one-shot: a later answer is dropped, and
// the completing side can ask first whether anyone still waits (a clipboard write nobody waits
// for must not happen late). Hold it through a std::shared_ptr when the completion can outlive
// the waiter, as callbacks of peers and of other threads' loops do.
//
// T is the answer; the default carries none ("done" only).
template <typename T = std::monostate>
class OneShot {
 public:
  using Clock = std::chrono::steady_clock;

  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Completing side: stores the answer and wakes every waiter. False, with the answer dropped,
  // when there is one already or the waiter gave up; exactly one of Set and a waiter's giving up
  // wins, so either side can be left to clean up after the other.
  bool Set(T value) {
    std::lock_guard lock(mutex_);
    if (value_.has_value() || abandoned_) return false;
    value_.emplace(std::move(value));
    // Under the lock: a waiter that owns the one-shot may destroy it as soon as it wakes.
    cv_.notify_all();
    return true;
  }

  // Completing side: true once the waiter gave up, so work only it would use can be skipped.
  bool abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  // Waiting side: the answer once set, or nullptr when `timeout` passed (or someone gave up)
  // first; the one-shot is then abandoned. The answer stays in place and never changes once set,
  // so every waiter may read it without the lock; a single waiter may move it out.
  T* WaitFor(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return value_.has_value() || abandoned_; });
    return AbandonLocked();
  }
  T* WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [this] { return value_.has_value() || abandoned_; });
    return AbandonLocked();
  }

  // Waits without giving up: the answer once set, or nullptr when `deadline` passed first (a
  // later Set is still taken) or someone gave up. For waiters that also watch something that cannot
  // wake them (a cancel flag) and so wait in slices, and for waits that may be taken up again.
  T* WaitUntilSet(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [this] { return value_.has_value() || abandoned_; });
    return value_.has_value() ? &*value_ : nullptr;
  }

  // Gives up unless the answer came first: the answer, or nullptr and a later Set is dropped.
  T* Abandon() {
    std::lock_guard lock(mutex_);
    return AbandonLocked();
  }

 private:
  T* AbandonLocked() {
    if (value_.has_value()) return &*value_;
    abandoned_ = true;
    return nullptr;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool abandoned_ = false;
};

}  // namespace zelko
