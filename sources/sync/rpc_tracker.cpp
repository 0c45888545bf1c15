#include "sync/rpc_tracker.h"

#include "common/logging.h"

namespace zelko {

void RpcTracker::Add(TrackedCall* call) {
  std::lock_guard lock(mutex_);
  calls_.insert(call);
  // Shutdown is waiting: a call started by a completion that ran meanwhile must not keep it
  // waiting for ever.
  if (closed_) call->RequestCancel();
}

void RpcTracker::Remove(TrackedCall* call) {
  std::lock_guard lock(mutex_);
  calls_.erase(call);
  if (calls_.empty()) empty_.notify_all();
}

void RpcTracker::CancelAllAndWait() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  LOG_INFO("RpcTracker: Cancelling {} active client RPCs...", calls_.size());
  for (TrackedCall* call : calls_) call->RequestCancel();
  empty_.wait(lock, [this] { return calls_.empty(); });
  LOG_INFO("RpcTracker: All client RPCs have finished.");
}

void RpcTracker::Reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

std::size_t RpcTracker::size() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

bool RpcTracker::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

TrackedClientContext::TrackedClientContext(std::shared_ptr<RpcTracker> tracker)
    : tracker_(std::move(tracker)) {
  tracker_->Add(this);
}

TrackedClientContext::~TrackedClientContext() { tracker_->Remove(this); }

bool TrackedAlarm::Start(const std::shared_ptr<RpcTracker>& tracker,
                         std::chrono::milliseconds delay, Callback callback) {
  // Owned by its own callback: released when the alarm has fired or been cancelled.
  auto* alarm = new TrackedAlarm(tracker);
  {
    std::lock_guard lock(tracker->mutex_);
    if (tracker->closed_) {
      delete alarm;
      return false;
    }
    tracker->calls_.insert(alarm);
    alarm->alarm_.Set(std::chrono::system_clock::now() + delay,
                      [alarm, callback = std::move(callback)](bool fired) mutable {
                        // What the callback holds (a client and its channel) goes before the
                        // tracker hears of the end: shutdown may return as soon as it does.
                        {
                          Callback run = std::move(callback);
                          run(fired);
                        }
                        delete alarm;
                      });
  }
  return true;
}

TrackedAlarm::~TrackedAlarm() { tracker_->Remove(this); }

}  // namespace zelko
