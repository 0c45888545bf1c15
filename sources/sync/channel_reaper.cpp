#include "sync/channel_reaper.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zelko {

namespace {

// While nobody waits, held channels are looked at again after this; while shutdown waits,
// after the short interval (the last references go within moments of the calls' ends).
constexpr auto kIdlePoll = std::chrono::milliseconds(200);
constexpr auto kDrainPoll = std::chrono::milliseconds(5);

class ChannelReaper {
 public:
  ChannelReaper() : thread_([this] { Run(); }) { thread_.detach(); }

  void Add(std::shared_ptr<grpc::Channel> channel) {
    {
      std::lock_guard lock(mutex_);
      channels_.push_back(std::move(channel));
    }
    wake_.notify_one();
  }

  bool WaitUntilEmpty(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ++waiters_;
    wake_.notify_one();
    // Not before the ones being dropped are gone: `channels_` no longer lists them then.
    bool empty = drained_.wait_for(lock, timeout, [this] { return pending() == 0; });
    --waiters_;
    return empty;
  }

  std::size_t Pending() {
    std::lock_guard lock(mutex_);
    return pending();
  }

 private:
  std::size_t pending() const { return channels_.size() + dropping_; }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (channels_.empty()) {
        wake_.wait(lock, [this] { return !channels_.empty(); });
      } else {
        // Calls still hold some of them: look again a little later.
        wake_.wait_for(lock, waiters_ > 0 ? kDrainPoll : kIdlePoll);
      }
      std::vector<std::shared_ptr<grpc::Channel>> idle;
      for (auto it = channels_.begin(); it != channels_.end();) {
        if (it->use_count() == 1) {
          idle.push_back(std::move(*it));
          it = channels_.erase(it);
        } else {
          ++it;
        }
      }
      dropping_ = idle.size();
      lock.unlock();
      idle.clear();
      lock.lock();
      dropping_ = 0;
      if (channels_.empty()) drained_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::size_t dropping_ = 0;
  int waiters_ = 0;
  std::thread thread_;
};

ChannelReaper& Reaper() {
  // Never destroyed: the thread may still be dropping channels while the process exits.
  static ChannelReaper* reaper = new ChannelReaper;
  return *reaper;
}

}  // namespace

void ReleaseChannelSafely(std::shared_ptr<grpc::Channel> channel) {
  if (!channel) return;
  Reaper().Add(std::move(channel));
}

bool WaitForReleasedChannels(std::chrono::milliseconds timeout) {
  return Reaper().WaitUntilEmpty(timeout);
}

std::size_t ChannelsAwaitingRelease() { return Reaper().Pending(); }

}  // namespace zelko
