/*
 * Checks how hand-listed peers are scheduled and probed, in two layers. The schedule tests pass
 * made-up millisecond times to ManualPeerSchedule, so they need no threads or waiting. The prober
 * tests run ManualPeerProber on hooks from FakeNetwork, which stand in for lookups, queries and
 * the client list, and read the outcome from log lines, Statuses() and the recorded reports.
 * Prober threads share the fake's maps with the test, so once Start() has run the test changes
 * them only under the fake's mutex.
 */
#include "discovery/manual_peers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/log_capture.h"

namespace zelko::testing {
namespace {

std::vector<PeerAddress> Entries(const std::string& text) { return ParsePeerAddresses(text, 7); }

TEST(ManualPeerSchedule, FailuresBackOffToTheLongestPauseAndALinkResetsIt) {
  ManualPeerSchedule schedule;
  schedule.SetEntries(Entries("a"), 0);
  std::int64_t now = 0;
  // The pause doubles from 5 s. After 160000 it would be 320000, so the cap of 300000 applies, and
  // the second 300000 shows that it stays there.
  const std::int64_t steps[] = {5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000};
  for (std::int64_t step : steps) {
    auto due = schedule.TakeDue(now);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_TRUE(schedule.TakeDue(now).empty()) << "handed out once until its outcome is in";
    EXPECT_EQ(schedule.Failed("a", ManualPeerState::kUnreachable, now), step);
    // Tests the boundary from both sides: after the first failure nothing is due at 4999, and the
    // next round takes the entry at exactly 5000.
    EXPECT_TRUE(schedule.TakeDue(now + step - 1).empty());
    EXPECT_EQ(schedule.NextDueMs(), now + step);
    now += step;
  }
  // now is 915000 here, the sum of the eight pauses.
  ASSERT_EQ(schedule.TakeDue(now).size(), 1u);
  schedule.Linked("a", 0x42, now);
  EXPECT_EQ(schedule.Statuses().at(0).state, ManualPeerState::kLinked);
  auto check = schedule.TakeDue(now + kManualLinkCheckMs);
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0].linked_peer, 0x42u) << "a linked entry is checked, not probed";
  // Without the reset by Linked() this failure would return 300000 again.
  EXPECT_EQ(schedule.Failed("a", ManualPeerState::kUnresolved, now), kManualFirstRetryMs);
  // An outcome may arrive for an entry that is not listed; it yields 0, meaning no retry.
  EXPECT_EQ(schedule.Failed("gone", ManualPeerState::kUnresolved, now), 0);
}

TEST(ManualPeerSchedule, ANewListKeepsTheStateOfEntriesStillListed) {
  ManualPeerSchedule schedule;
  schedule.SetEntries(Entries("a, b"), 0);
  ASSERT_EQ(schedule.TakeDue(0).size(), 2u);
  schedule.Failed("a", ManualPeerState::kUnresolved, 0);
  schedule.Failed("b", ManualPeerState::kUnreachable, 0);
  schedule.SetEntries(Entries("b, c"), 100);
  // b failed at 0 and waits until 5000, so the new list must not make it due at 100. Only c, which
  // has no history, is handed out.
  auto due = schedule.TakeDue(100);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].address.text, "c");
  auto statuses = schedule.Statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].state, ManualPeerState::kUnreachable);
  // c is still out without an outcome, so it does not count as a problem; a left together with its
  // entry.
  EXPECT_EQ(DescribeManualPeerProblems(statuses), "b (unreachable)");
  // Defer sets an absolute time. 900 comes before b's retry at 5000 and so becomes the next due
  // time.
  schedule.Defer("c", 900);
  EXPECT_EQ(schedule.NextDueMs(), 900);
}

TEST(ManualPeerSchedule, Ipv4LiteralsNeedNoLookup) {
  for (const char* yes : {"10.0.0.1", "0.0.0.0", "255.255.255.255", "127.0.0.01"}) {
    EXPECT_TRUE(IsIPv4Literal(yes)) << yes;
  }
  // Besides wrong part counts and values over 255, this covers four-digit parts, blanks and a
  // port, which has to be split off first.
  for (const char* no : {"", "10.0.0", "10.0.0.1.", "10.0.0.256", "1.2.3.4.5", "a.b.c.d", "10..0.1",
                         "1000.0.0.1", " 10.0.0.1", "pc.lan", "10.0.0.1:80"}) {
    EXPECT_FALSE(IsIPv4Literal(no)) << no;
  }
}

// Fakes for everything below the prober: names resolve from a table, one of them only when the
// test lets it; a query answers at once with the peer bound to an address. The hooks hold it
// shared: a lookup's thread may outlive the test's prober.
struct FakeNetwork : std::enable_shared_from_this<FakeNetwork> {
  // Guards peers, clients and reports, which the hooks use from the prober's threads.
  std::mutex mutex;
  std::map<std::string, std::uint64_t> peers;  // "address:port" -> peer id
  std::set<std::uint64_t> clients;
  std::vector<std::string> reports;
  // Atomic because lookups count themselves without taking the mutex.
  std::atomic<int> lookups_done{0};
  bool answer_later = false;  // queries answer from another thread, as the real channel does
  std::promise<void> release_slow_name;
  // Built from the promise above, so it must stay declared after it. A shared future lets more
  // than one lookup wait on the same release.
  std::shared_future<void> slow_name_released = release_slow_name.get_future().share();

  ManualPeerHooks Hooks(const std::string& list) {
    // Works only if a shared_ptr already owns the object; on a plain local FakeNetwork this would
    // throw.
    auto self = shared_from_this();
    ManualPeerHooks hooks;
    hooks.resolve = [self](std::string_view host) -> std::vector<std::string> {
      if (host == "slow.lan") self->slow_name_released.wait();
      const bool known = host == "b.lan" || host == "slow.lan";
      // Counted after the wait, so a test that sees the count knows the slow lookup has been
      // released.
      ++self->lookups_done;
      return known ? std::vector<std::string>{"10.0.0.2"} : std::vector<std::string>{};
    };
    hooks.query = [self](const std::string& host, int port,
                         std::function<void(std::optional<PeerDescription>)> done) {
      std::optional<PeerDescription> peer;
      {
        // The lock ends before done runs. The callback may then call has_client or report, which
        // take the same non-recursive mutex, without a deadlock.
        std::lock_guard lock(self->mutex);
        auto it = self->peers.find(host + ":" + std::to_string(port));
        if (it != self->peers.end())
          peer = PeerDescription{it->second, 1, 7, PeerSystem::kLinux, "", ""};
      }
      if (!self->answer_later) {
        done(peer);
        return;
      }
      // The answer was settled before the delay, so a peer added during these 100 ms is not seen
      // by this query.
      std::thread([done = std::move(done), peer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done(peer);
      }).detach();
    };
    hooks.has_client = [self](std::uint64_t id) {
      std::lock_guard lock(self->mutex);
      return self->clients.contains(id);
    };
    hooks.report = [self](std::uint64_t id, const std::string& host, int port) {
      std::lock_guard lock(self->mutex);
      // A report counts as a link: has_client now says yes for this id, so another entry leading
      // to the same peer has nothing to report.
      self->clients.insert(id);
      self->reports.push_back(fmt::format("{:x}@{}:{}", id, host, port));
    };
    hooks.entries = [list] { return list; };
    hooks.self_peer_id = 0x5E1F;
    hooks.default_port = 7;
    return hooks;
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mutex);
    return reports;
  }
};

TEST(ManualPeerProber, ReportsEachPeerOnceAndNoEntryWaitsForAnother) {
  LogCapture log;
  auto shared_net = std::make_shared<FakeNetwork>();
  FakeNetwork& net = *shared_net;
  net.peers = {{"10.0.0.2:7", 0xB}, {"10.0.0.3:7", 0x5E1F}, {"10.0.0.4:7", 0xC}};
  net.clients = {0xC};  // already linked by discovery
  ManualPeerProber prober(
      net.Hooks("slow.lan, 10.0.0.2, b.lan, nowhere.lan, 10.0.0.3, 10.0.0.9, 10.0.0.4, x:0"));
  prober.Start();
  // slow.lan hangs in the resolver meanwhile; every other entry has its outcome.
  ASSERT_TRUE(log.WaitFor("\"nowhere.lan\" cannot be resolved, next try in 5 s"));
  ASSERT_TRUE(log.WaitFor("\"10.0.0.9\" (10.0.0.9:7) unreachable, next try in 5 s"));
  ASSERT_TRUE(log.WaitFor("\"10.0.0.3\" (10.0.0.3:7) is this computer, next try in 5 s"));
  ASSERT_TRUE(log.WaitFor("\"x:0\" cannot be resolved"));
  ASSERT_TRUE(Eventually([&] { return net.Reports().size() == 1; }));
  EXPECT_EQ(net.Reports().at(0), "b@10.0.0.2:7");
  // Problems follow the order of the list. slow.lan is absent because it has no outcome yet, the
  // linked entries because they have no problem.
  EXPECT_EQ(DescribeManualPeerProblems(prober.Statuses()),
            "nowhere.lan (cannot be resolved), 10.0.0.3 (this computer), "
            "10.0.0.9 (unreachable), x:0 (cannot be resolved)");

  net.release_slow_name.set_value();
  ASSERT_TRUE(
      Eventually([&] { return prober.Statuses().at(0).state == ManualPeerState::kLinked; }));
  EXPECT_EQ(net.Reports().size(), 1u) << "a peer already linked is not reported again";
  // The two lines are those of nowhere.lan and x:0.
  EXPECT_EQ(log.Count("cannot be resolved"), 2) << "once per back-off step";

  // A dropped link is probed again at the next look; the new list is read at once.
  {
    std::lock_guard lock(net.mutex);
    // The peer still answers at its address, so the next probe finds it without a client and
    // reports it a second time.
    net.clients.erase(0xB);
  }
  ASSERT_TRUE(Eventually([&] { return net.Reports().size() == 2; }, std::chrono::seconds(8)));
  prober.Stop();
}

// The prober goes to sleep while the only entry's query is still out; the answer that comes
// afterwards must still set when the entry is tried again.
TEST(ManualPeerProber, AFailureAnsweredLaterIsStillRetried) {
  LogCapture log;
  auto shared_net = std::make_shared<FakeNetwork>();
  FakeNetwork& net = *shared_net;
  // A plain bool that the query hook reads, so it must be set before Start().
  net.answer_later = true;
  ManualPeerProber prober(net.Hooks("10.0.0.9"));
  prober.Start();
  // Waiting for this line makes sure the first query has failed before the peer appears below.
  ASSERT_TRUE(log.WaitFor("\"10.0.0.9\" (10.0.0.9:7) unreachable, next try in 5 s"));
  {
    std::lock_guard lock(net.mutex);
    net.peers["10.0.0.9:7"] = 0xD;  // its program has started meanwhile
  }
  // The retry comes 5 s after the failure and its answer takes another 100 ms, so the bound has to
  // be well above 5 s.
  ASSERT_TRUE(Eventually([&] { return net.Reports().size() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(net.Reports().at(0), "d@10.0.0.9:7");
  prober.Stop();
}

TEST(ManualPeerProber, StopDoesNotWaitForAHangingLookup) {
  auto shared_net = std::make_shared<FakeNetwork>();
  FakeNetwork& net = *shared_net;
  ManualPeerProber prober(net.Hooks("slow.lan"));
  prober.Start();
  // Gives the lookup time to start and block in the resolver before Stop() is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto started = std::chrono::steady_clock::now();
  prober.Stop();
  // The name is released only after this check, so a Stop() that joined the lookup would hang the
  // test instead of just being slow.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  net.release_slow_name.set_value();  // the lookup ends later and reports nowhere
  ASSERT_TRUE(Eventually([&] { return net.lookups_done == 1; }));
  // The count rises before the resolve hook returns, so a wrong report could still follow; this
  // pause gives it time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(net.Reports().empty());
}

}  // namespace
}  // namespace zelko::testing
