#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace zelko {

// Something in flight that shutdown must end: a client call or a timed wait before one.
class TrackedCall {
 public:
  virtual ~TrackedCall() = default;
  // Asks it to end soon; called with the tracker's lock held, so it must not block.
  virtual void RequestCancel() = 0;
};

// Knows every client call (and backoff wait) in flight, so that shutdown can cancel them all
// and wait until each has ended. Shared by the manager and its clients: a client held by a
// file entry on the clipboard may outlive the manager.
class RpcTracker {
 public:
  void Add(TrackedCall* call);
  void Remove(TrackedCall* call);
  // Cancels everything in flight and returns once the set is empty. Calls added from now on
  // are cancelled as they arrive, until Reopen.
  void CancelAllAndWait();
  void Reopen();

  std::size_t size() const;
  bool closed() const;

 private:
  friend class TrackedAlarm;
  mutable std::mutex mutex_;
  std::condition_variable empty_;
  std::set<TrackedCall*> calls_;
  bool closed_ = false;
};

// A client call context that is known to the tracker for exactly its own lifetime.
class TrackedClientContext final : public grpc::ClientContext, public TrackedCall {
 public:
  explicit TrackedClientContext(std::shared_ptr<RpcTracker> tracker);
  ~TrackedClientContext() override;
  void RequestCancel() override { TryCancel(); }

 private:
  std::shared_ptr<RpcTracker> tracker_;
};

// A one-shot timer on the transport's own threads. The callback gets true when the time came
// and false when shutdown cancelled the wait; it never runs on the thread that armed it.
class TrackedAlarm final : public TrackedCall {
 public:
  using Callback = std::function<void(bool fired)>;
  // Returns false (and never calls back) when the tracker is shutting down.
  static bool Start(const std::shared_ptr<RpcTracker>& tracker, std::chrono::milliseconds delay,
                    Callback callback);
  ~TrackedAlarm() override;
  void RequestCancel() override { alarm_.Cancel(); }

 private:
  explicit TrackedAlarm(std::shared_ptr<RpcTracker> tracker) : tracker_(std::move(tracker)) {}
  std::shared_ptr<RpcTracker> tracker_;
  grpc::Alarm alarm_;
};

}  // namespace zelko
