/*
 * Pins down how the pool runs tasks, passes on their exceptions and shuts down. Each enqueue
 * returns a future that carries the end of the task or what it threw, and destruction runs what
 * the workers still have queued while refusing new tasks. Single-worker pools make the order
 * predictable, and short sleeps arrange for tasks and destruction to overlap.
 */
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

using zelko::ThreadPool;

TEST(ThreadPool, OneWorkerRunsTasksInQueueOrderOnOneThread) {
  ThreadPool pool(1);
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 3; ++i) {
    futures.push_back(pool.enqueue([&, i] {
      // The pause gives a second worker, if there were one, time to overlap and upset the order.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(m);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    }));
  }
  // Waiting for all three futures first lets the vectors be read below without the lock.
  for (auto& f : futures) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[1], threads[2]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(ThreadPool, ThrowingTaskLeavesPoolWorkingAndRethrowsFromFuture) {
  ThreadPool pool(1);
  auto bad = pool.enqueue([] { throw std::logic_error("boom"); });
  auto good = pool.enqueue([] {});
  EXPECT_THROW(bad.get(), std::logic_error);
  EXPECT_NO_THROW(good.get());
}

TEST(ThreadPool, DestructionDrainsQueuedTasks) {
  std::atomic<int> ran{0};
  {
    // The inner block ends the pool before the count is read. Fifty tasks of 1 ms on two workers
    // need about 25 ms, so many are still queued when the destructor starts.
    ThreadPool pool(2);
    for (int i = 0; i < 50; ++i) {
      pool.enqueue([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(ThreadPool, EnqueueDuringDestructionThrows) {
  std::string message;
  {
    auto* pool = new ThreadPool(1);
    pool->enqueue([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Caught inside the task, since an exception leaving it would end up in the future that
      // nobody keeps.
      try {
        pool->enqueue([] {});
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
    });
    // After 10 ms the worker is inside its 50 ms sleep, so its enqueue comes once destruction has
    // begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    delete pool;  // the running task enqueues while the destructor waits for it
  }
  EXPECT_EQ(message, "enqueue on stopped ThreadPool");
}

TEST(ThreadPool, ZeroWorkersAcceptsButNeverRuns) {
  std::atomic<bool> ran{false};
  std::future<void> f;
  {
    ThreadPool pool(0);
    f = pool.enqueue([&] { ran = true; });
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  }
  EXPECT_FALSE(ran.load());
}

TEST(ThreadPool, WorkerDestroyingItsOwnPoolGetsDeadlockErrorAndStillDrains) {
  auto* pool = new ThreadPool(1);
  std::promise<std::error_code> result;
  std::promise<void> later_ran;
  pool->enqueue([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the second task queue
    try {
      // The destructor runs on the pool's own worker, and a thread cannot join itself; the error
      // code goes out through the promise.
      delete pool;
      result.set_value({});
    } catch (const std::system_error& e) {
      result.set_value(e.code());
    }
  });
  pool->enqueue([&] { later_ran.set_value(); });
  auto code = result.get_future().get();
  EXPECT_EQ(code, std::make_error_code(std::errc::resource_deadlock_would_occur));
  EXPECT_EQ(later_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}
