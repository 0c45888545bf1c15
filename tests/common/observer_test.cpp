#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/observer_list.h"
#include "common/signal.h"

using zelko::ObserverList;
using zelko::Signal;

TEST(Signal, EmitCallsSlotsInConnectionOrderOutsideTheLock) {
  Signal<int> signal;
  std::vector<int> seen;
  signal.Connect([&](int v) { seen.push_back(v * 10 + 1); });
  // A slot that connects another slot must not deadlock (the list is copied before calls).
  signal.Connect([&](int v) {
    seen.push_back(v * 10 + 2);
    if (v == 1) signal.Connect([&](int w) { seen.push_back(w * 10 + 3); });
  });
  signal.Emit(1);
  signal.Emit(2);
  EXPECT_EQ(seen, (std::vector<int>{11, 12, 21, 22, 23}));
}

TEST(ObserverList, NotifiesInAscendingKeyOrderAndRemoveLeavesOthers) {
  ObserverList<int> list;
  std::vector<int> seen;
  list.Add(11, 11, [&](int) { seen.push_back(11); });
  list.Add(10, 10, [&](int) { seen.push_back(10); });
  list.Notify(0);
  EXPECT_EQ(seen, (std::vector<int>{10, 11}));
  EXPECT_TRUE(list.Remove(10));
  EXPECT_FALSE(list.Remove(10));
  seen.clear();
  list.Notify(0);
  EXPECT_EQ(seen, (std::vector<int>{11}));
}

TEST(ObserverList, ObserverRemovedFromAnotherCallbackIsNotCalledAgain) {
  ObserverList<> list;
  int second_calls = 0;
  list.Add(1, 1, [&] { list.Remove(2); });
  list.Add(2, 2, [&] { ++second_calls; });
  list.Notify();
  list.Notify();
  EXPECT_EQ(second_calls, 0);
}

TEST(ObserverList, RemoveWaitsForRunningCallback) {
  ObserverList<> list;
  std::promise<void> entered;
  std::atomic<bool> callback_done{false};
  list.Add(1, 1, [&] {
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    callback_done = true;
  });
  std::thread notifier([&] { list.Notify(); });
  entered.get_future().wait();
  list.Remove(1);
  EXPECT_TRUE(callback_done.load());
  notifier.join();
}

TEST(ObserverList, ConcurrentAddRemoveAndNotifyNeverCallsARemovedObserver) {
  ObserverList<> list;
  std::atomic<bool> stop{false};
  std::atomic<int> calls_after_removal{0};
  std::thread notifier([&] {
    while (!stop) list.Notify();
  });
  for (int id = 1; id < 300; ++id) {
    auto removed = std::make_shared<std::atomic<bool>>(false);
    list.Add(id, id, [removed, &calls_after_removal] {
      if (*removed) ++calls_after_removal;
    });
    list.Remove(id);
    *removed = true;
  }
  stop = true;
  notifier.join();
  EXPECT_EQ(calls_after_removal.load(), 0);
}

TEST(ObserverList, ClosedListNotifiesNobody) {
  ObserverList<> list;
  int calls = 0;
  list.Add(1, 1, [&] { ++calls; });
  list.Close();
  list.Notify();
  EXPECT_EQ(calls, 0);
}

TEST(ObserverList, ACallbackThatThrowsCanStillBeRemoved) {
  ObserverList<> list;
  int calls = 0;
  list.Add(1, 1, [] { throw std::runtime_error("observer failed"); });
  list.Add(2, 2, [&] { ++calls; });
  EXPECT_THROW(list.Notify(), std::runtime_error);
  // Remove waits for callbacks still inside: the one that threw is not, so this returns.
  auto removed = std::async(std::launch::async, [&] { return list.Remove(1); });
  ASSERT_EQ(removed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(removed.get());
  list.Notify();
  EXPECT_EQ(calls, 1);
}
