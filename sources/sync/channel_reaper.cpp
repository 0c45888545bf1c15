#include "sync/channel_reaper.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zelko {

namespace {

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

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (channels_.empty()) {
        wake_.wait(lock, [this] { return !channels_.empty(); });
      } else {
        // Calls still hold some of them: look again a little later.
        wake_.wait_for(lock, std::chrono::milliseconds(200));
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
      lock.unlock();
      idle.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::thread thread_;
};

}  // namespace

void ReleaseChannelSafely(std::shared_ptr<grpc::Channel> channel) {
  if (!channel) return;
  // Never destroyed: the thread may still be dropping channels while the process exits.
  static ChannelReaper* reaper = new ChannelReaper;
  reaper->Add(std::move(channel));
}

}  // namespace zelko
