/*
 * Runs queued tasks on a fixed number of threads that share one state object. enqueue wraps a task
 * so that its result or exception reaches the returned future, then wakes one worker. Destruction
 * sets the stop flag, wakes the workers and waits for them to empty the queue.
 */
#include "common/thread_pool.h"

#include <stdexcept>
#include <system_error>

namespace zelko {

ThreadPool::ThreadPool(unsigned workers) : state_(std::make_shared<State>()) {
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    // std::thread throws std::system_error (resource_unavailable_try_again) when refused.
    workers_.emplace_back([state = state_] { WorkerLoop(state); });
  }
}

ThreadPool::~ThreadPool() noexcept(false) {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that a worker cannot test the flag, miss the notification and then
    // sleep for good.
    state_->stop = true;
  }
  state_->condition.notify_all();
  bool joined_self = false;
  for (auto& worker : workers_) {
    if (worker.get_id() == std::this_thread::get_id()) {
      // The worker keeps the shared state alive and drains the queue after its task returns.
      worker.detach();
      joined_self = true;
      continue;
    }
    worker.join();
  }
  // Thrown only after the loop, so the other workers are already joined.
  if (joined_self) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
}

std::future<void> ThreadPool::enqueue(std::function<void()> task) {
  // std::function needs a copyable callable and packaged_task can only be moved, hence the shared
  // pointer.
  auto packaged = std::make_shared<std::packaged_task<void()>>(std::move(task));
  std::future<void> result = packaged->get_future();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop) throw std::runtime_error("enqueue on stopped ThreadPool");
    state_->tasks.emplace([packaged] { (*packaged)(); });
  }
  state_->condition.notify_one();
  return result;
}

void ThreadPool::WorkerLoop(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(state->mutex);
      state->condition.wait(lock, [&] { return state->stop || !state->tasks.empty(); });
      if (state->stop && state->tasks.empty()) return;
      task = std::move(state->tasks.front());
      state->tasks.pop();
    }
    task();  // packaged_task stores any exception in the caller's future
  }
}

}  // namespace zelko
