/*
 * Exercises a slot that takes one answer and hands waiters a pointer to it, or null when none came
 * in time. The three tests differ in how a wait ends: with an answer, by giving up for good, or by
 * running out while the slot stays open for a later one.
 */
#include "common/one_shot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace zelko;
using namespace std::chrono_literals;

TEST(OneShotTest, AnAnswerSetBeforeOrDuringTheWaitIsSeenByEveryWaiter) {
  OneShot<std::string> early;
  EXPECT_TRUE(early.Set("early"));
  EXPECT_FALSE(early.Set("second"));  // the first answer stays
  ASSERT_NE(early.WaitFor(0ms), nullptr);
  EXPECT_EQ(*early.WaitFor(0ms), "early");

  auto late = std::make_shared<OneShot<std::string>>();
  std::thread completer([late] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(late->Set("late"));
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string* answer = late->WaitFor(10s);
  completer.join();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(*answer, "late");
  // The answer comes after about 50 ms and the wait could last 10 s, so a bound of 5 s tells the
  // two apart even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // woken, not timed out
  EXPECT_FALSE(late->abandoned());
}

TEST(OneShotTest, AWaiterThatGivesUpDropsTheLateAnswer) {
  auto shot = std::make_shared<OneShot<int>>();
  EXPECT_EQ(shot->WaitFor(20ms), nullptr);
  EXPECT_TRUE(shot->abandoned());  // the completing side can skip its work
  std::thread completer([shot] { EXPECT_FALSE(shot->Set(7)); });
  completer.join();
  EXPECT_EQ(shot->WaitUntil(std::chrono::steady_clock::now() + 1s), nullptr);  // not waited for
}

TEST(OneShotTest, SlicedWaitsKeepTheOneShotOpenUntilAbandoned) {
  OneShot<> done;
  // Unlike WaitFor, running out here does not abandon the slot, so a caller can wait in short
  // slices.
  EXPECT_EQ(done.WaitUntilSet(std::chrono::steady_clock::now() + 10ms), nullptr);
  EXPECT_FALSE(done.abandoned());
  EXPECT_TRUE(done.Set({}));  // still taken after a sliced wait ran out
  EXPECT_NE(done.WaitUntilSet(std::chrono::steady_clock::now()), nullptr);
  EXPECT_NE(done.Abandon(), nullptr);  // an answer that came first is kept
  EXPECT_FALSE(done.abandoned());

  OneShot<> never;
  // With no answer yet, Abandon closes the slot, and the Set after it is refused.
  EXPECT_EQ(never.Abandon(), nullptr);
  EXPECT_FALSE(never.Set({}));
}
