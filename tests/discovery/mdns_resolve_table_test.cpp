// The bounded table of instances being resolved: one resolve per instance, a cap on how many
// run at once, deadlines kept by the table's own thread, and every resolve ending exactly once
// (completed, cancelled with its browse, or given up) however those race.

#include "discovery/mdns_resolve_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace zelko;
using namespace std::chrono_literals;

namespace {

using Table = mDNSResolveTable<int>;

// Collects what the table gave up, for a test to wait on.
struct Expired {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Table::Entry> entries;

  void Add(Table::Entry entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
    changed.notify_all();
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, [&] { return entries.size() >= count; });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return entries.size();
  }
};

TEST(mDNSResolveTableTest, OneResolvePerInstanceAndACapOnAll) {
  Table table(1h, 3, {});
  const std::uint32_t first = table.Begin(7, "zelko-1._grpc._tcp.local", 10);
  ASSERT_NE(first, 0u);
  // The same instance in other letters is the same DNS name.
  EXPECT_EQ(table.Begin(7, "ZELKO-1._GRPC._TCP.LOCAL", 11), 0u);
  EXPECT_EQ(table.Begin(8, "zelko-1._grpc._tcp.local", 12), 0u);
  EXPECT_NE(table.Begin(7, "zelko-2._grpc._tcp.local", 13), 0u);
  EXPECT_NE(table.Begin(7, "zelko-3._grpc._tcp.local", 14), 0u);
  EXPECT_EQ(table.Begin(7, "zelko-4._grpc._tcp.local", 15), 0u) << "over the cap";
  EXPECT_EQ(table.size(), 3u);

  // A finished resolve makes room, and its instance may be resolved again.
  const std::optional<Table::Entry> done = table.Take(first);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->browse_id, 7);
  EXPECT_EQ(done->instance_name, "zelko-1._grpc._tcp.local");
  EXPECT_EQ(done->payload, 10);
  EXPECT_FALSE(table.Take(first)) << "taken twice";
  const std::uint32_t again = table.Begin(9, "zelko-1._grpc._tcp.local", 16);
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, first) << "a ticket names one resolve only";
}

TEST(mDNSResolveTableTest, CancellingABrowseTakesItsResolvesOnly) {
  Table table(1h, 8, {});
  table.Begin(1, "a", 1);
  table.Begin(2, "b", 2);
  table.Begin(1, "c", 3);
  std::vector<Table::Entry> taken = table.TakeForBrowse(1);
  std::set<std::string> names;
  for (const Table::Entry& entry : taken) names.insert(entry.instance_name);
  EXPECT_EQ(names, (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.TakeAll().size(), 1u);
  EXPECT_EQ(table.size(), 0u);
}

TEST(mDNSResolveTableTest, ResolvesPastTheirDeadlineAreGivenUpOnTheTablesThread) {
  Expired expired;
  std::atomic<std::thread::id> expiry_thread;
  Table table(100ms, 8, [&](Table::Entry entry) {
    expiry_thread = std::this_thread::get_id();
    expired.Add(std::move(entry));
  });
  const std::uint32_t finished = table.Begin(1, "finished", 1);
  table.Begin(1, "silent", 2);
  ASSERT_TRUE(table.Take(finished));  // completed in time: never given up
  ASSERT_TRUE(expired.WaitFor(1));
  std::this_thread::sleep_for(200ms);  // nothing else is due
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired.entries[0].instance_name, "silent");
  EXPECT_EQ(expired.entries[0].payload, 2) << "the payload (the cancel record) comes along";
  EXPECT_NE(expiry_thread.load(), std::this_thread::get_id());
  EXPECT_EQ(table.size(), 0u);
  // Given up, the instance can be asked for again at its next announcement.
  EXPECT_NE(table.Begin(1, "silent", 3), 0u);
  ASSERT_TRUE(expired.WaitFor(2));
}

TEST(mDNSResolveTableTest, StopWaitsForTheExpiryCallableAndRefusesNewResolves) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  Table table(50ms, 8, [&](const Table::Entry&) {
    entered.set_value();
    released.wait();
    returned = true;
  });
  table.Begin(1, "slow", 1);
  entered.get_future().wait();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    table.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped.load()) << "Stop returned under a running callable";
  release.set_value();
  stopper.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(table.Begin(1, "late", 2), 0u);
  // What was not due stays for the owner to cancel.
}

TEST(mDNSResolveTableTest, EachResolveEndsOnceWhenCompletionsCancelsAndDeadlinesRace) {
  // Completions (Take) on many threads, a browse cancel (TakeForBrowse) and deadlines, all at
  // once: every ticket must come out exactly once, through exactly one of the three.
  constexpr int kRounds = 20;
  constexpr int kPerRound = 16;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ended{0};
    Table table(std::chrono::milliseconds(round % 3), 64, [&](const Table::Entry&) { ++ended; });
    std::vector<std::uint32_t> tickets;
    for (int i = 0; i < kPerRound; ++i) {
      const std::uint32_t ticket = table.Begin(i % 2, "instance-" + std::to_string(i), i);
      ASSERT_NE(ticket, 0u);
      tickets.push_back(ticket);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (std::uint32_t ticket : tickets) {
          if (table.Take(ticket)) ++ended;
        }
      });
    }
    threads.emplace_back([&] { ended += static_cast<int>(table.TakeForBrowse(0).size()); });
    for (std::thread& thread : threads) thread.join();
    table.Stop();
    ended += static_cast<int>(table.TakeAll().size());
    EXPECT_EQ(ended.load(), kPerRound) << "round " << round;
  }
}

}  // namespace
