#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace zelko {

// A fixed set of workers running queued callables in FIFO order. Destruction stops accepting
// work, runs everything already queued and joins the workers.
class ThreadPool {
 public:
  explicit ThreadPool(unsigned workers);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // A worker destroying its own pool gets std::system_error (resource_deadlock_would_occur);
  // that worker is detached and still finishes the queue.
  ~ThreadPool() noexcept(false);

  // Throws std::runtime_error("enqueue on stopped ThreadPool") once destruction has begun.
  std::future<void> enqueue(std::function<void()> task);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable condition;
    std::queue<std::function<void()>> tasks;
    bool stop = false;
  };
  static void WorkerLoop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;
};

}  // namespace zelko
