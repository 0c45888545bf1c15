#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "common/time_util.h"

#include "support/fault_proxy.h"
#include "sync_test_support.h"

// Links that break and come back: a relay between the two computers cuts, refuses or stops
// carrying their traffic, as a peer that left, slept or lost its network does.

namespace zelko::testing {
namespace {

constexpr std::uint32_t kAllKinds = kLinkText | kLinkImage | kLinkFile | kLinkAudio;

std::string Hex(std::uint64_t id) { return fmt::format("{:x}", id); }

bool Linked(const Node& a, const Node& b) {
  auto ab = a.StatsFor(b.id());
  auto ba = b.StatsFor(a.id());
  return a.manager->GetClientStrikes(b.id()) && b.manager->GetClientStrikes(a.id()) && ab && ba &&
         ab->active_streams == 2 && ba->active_streams == 2 && !ab->reconnecting;
}

// Two paired computers; a reaches b only through the relay; b reaches a directly, or with
// `both_ways` through a relay of its own (`back`).
struct RelayedPair {
  explicit RelayedPair(bool both_ways = false)
      : a("alpha", "1234", kAllKinds, false, 0, true),
        b("beta", "1234", kAllKinds, false, 0, true) {
    EXPECT_TRUE(a.manager->Start());
    EXPECT_TRUE(b.manager->Start());
    relay = std::make_unique<FaultProxy>(b.port());
    if (both_ways) {
      // b first, paired and linked: a then links back directly (b's subscription names a's own
      // port), and its announcement through the relay below moves that link there.
      back = std::make_unique<FaultProxy>(a.port());
      b.manager->NotifyNewPeerFound(a.id(), "127.0.0.1", back->port(), PeerSource::kDiscovery);
      EXPECT_TRUE(Eventually([&] { return Linked(a, b); }, std::chrono::seconds(30)));
    }
    Report(*relay);
  }
  void Report(const FaultProxy& via, PeerSource source = PeerSource::kDiscovery) {
    a.manager->NotifyNewPeerFound(b.id(), "127.0.0.1", via.port(), source);
  }
  // Both links go through their relays (with `back` only: without it, tests move a's link).
  bool Relayed() const {
    if (!back) return true;
    const auto at = [](const FaultProxy& relay) {
      return "127.0.0.1:" + std::to_string(relay.port());
    };
    return a.manager->GetClientAddress(b.id()) == at(*relay) &&
           b.manager->GetClientAddress(a.id()) == at(*back);
  }
  // `relayed`: through the relays still. Once linked again, either side may link the other
  // where its subscription came from, which is the other's own port.
  bool WaitLinked(std::chrono::seconds timeout = std::chrono::seconds(30), bool relayed = true) {
    return Eventually(
        [&] { return Linked(a, b) && (!back || Linked(b, a)) && (!relayed || Relayed()); },
        timeout);
  }
  Node a, b;
  std::unique_ptr<FaultProxy> relay;
  std::unique_ptr<FaultProxy> back;
};

TEST(Relink, StruckOutPeerIsAskedAgainWithGrowingPausesUntilBack) {
  LogCapture log;
  RelayedPair pair;
  ASSERT_TRUE(pair.WaitLinked());
  const std::string peer = Hex(pair.b.id());

  pair.relay->Refuse(true);
  pair.relay->Cut();
  ASSERT_TRUE(log.WaitFor("link with peer " + peer));
  ASSERT_TRUE(log.WaitFor("three strike out for client " + peer, 1, std::chrono::seconds(20)));
  EXPECT_TRUE(pair.a.manager->IsReconnecting(pair.b.id()));
  EXPECT_TRUE(pair.a.StatsFor(pair.b.id())->reconnecting) << "the tray shows it reconnecting";
  // Pauses of about 1, 2, 4 s: in 5 s a few attempts, not a spin.
  const int before = static_cast<int>(pair.relay->accepted());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const int attempts = static_cast<int>(pair.relay->accepted()) - before;
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, 8);
  EXPECT_EQ(log.Count("three strike out"), 1) << "an attempt gets one probe, no strikes";

  pair.relay->Refuse(false);
  ASSERT_TRUE(pair.WaitLinked(std::chrono::seconds(40)));
  EXPECT_FALSE(pair.a.manager->IsReconnecting(pair.b.id()));
  EXPECT_TRUE(log.WaitFor("link with peer " + peer));
  EXPECT_EQ(log.Count("ClipboardSyncManager: link with peer " + peer), 2) << "lost once, back once";
  EXPECT_EQ(log.Count(") is back after"), 1);
  pair.b.clipboard.Emit({0, 1, "", CBTextData{"after the outage", "", ""}});
  ASSERT_TRUE(pair.a.clipboard.WaitForTexts(1));
}

TEST(Relink, AReportAsksAtOnceAndStopEndsAPause) {
  LogCapture log;
  RelayedPair pair;
  ASSERT_TRUE(pair.WaitLinked());
  pair.relay->Refuse(true);
  pair.relay->Cut();
  ASSERT_TRUE(log.WaitFor("three strike out for client", 1, std::chrono::seconds(20)));
  ASSERT_TRUE(Eventually([&] { return pair.a.manager->GetClientCount() == 0; }));
  // Its announcement arrives during a pause: a client at once, not at the pause's end.
  pair.relay->Refuse(false);
  pair.Report(*pair.relay);
  EXPECT_EQ(pair.a.manager->GetClientCount(), 1u);
  ASSERT_TRUE(pair.WaitLinked());

  // Lost again; Stop during the pause that follows returns without waiting it out.
  pair.relay->Refuse(true);
  pair.relay->Cut();
  ASSERT_TRUE(log.WaitFor("three strike out for client", 2, std::chrono::seconds(20)));
  const auto start = std::chrono::steady_clock::now();
  pair.a.manager->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(pair.a.manager->tracker()->size(), 0u);
  EXPECT_EQ(pair.a.manager->GetClientCount(), 0u);
  EXPECT_FALSE(pair.a.manager->IsReconnecting(pair.b.id()));
}

std::vector<std::string> TextsOf(const MemoryClipboard& clipboard) {
  std::vector<std::string> out;
  for (const auto& text : clipboard.texts()) out.push_back(text.text);
  return out;
}

CBSnapshotData Text(std::string text, std::int64_t time) {
  return {0, time, "", CBTextData{std::move(text), "", ""}};
}

// A copy made while the link is dead but not yet noticed is written into the dead connection
// and lost there; once the link is back the peer gets it, once, and nothing goes back.
TEST(Relink, ACopyMadeWhileTheLinkDiedArrivesOnceItIsBack) {
  LogCapture log;
  RelayedPair pair;
  ASSERT_TRUE(pair.WaitLinked());
  const std::int64_t now = NowUnixSeconds();
  pair.b.clipboard.Emit(Text("before", now));
  ASSERT_TRUE(pair.a.clipboard.WaitForTexts(1));

  pair.relay->Blackhole(true);
  pair.b.clipboard.Emit(Text("while dying", now + 1));
  ASSERT_TRUE(log.WaitFor("link with peer " + Hex(pair.b.id()), 1, std::chrono::seconds(30)));
  pair.relay->Blackhole(false);
  ASSERT_TRUE(pair.WaitLinked(std::chrono::seconds(40)));
  ASSERT_TRUE(pair.a.clipboard.WaitForTexts(2, std::chrono::seconds(10)));
  EXPECT_EQ(log.Count("gets the copy it missed"), 1);

  // Linked again once more: it has the copy now, so nothing is offered again.
  pair.relay->Refuse(true);
  pair.relay->Cut();
  ASSERT_TRUE(Eventually([&] { return pair.a.manager->IsReconnecting(pair.b.id()); },
                         std::chrono::seconds(30)));
  pair.relay->Refuse(false);
  ASSERT_TRUE(pair.WaitLinked(std::chrono::seconds(40)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(TextsOf(pair.a.clipboard), (std::vector<std::string>{"before", "while dying"}));
  EXPECT_TRUE(pair.b.clipboard.texts().empty()) << "nothing echoed back";
  EXPECT_EQ(log.Count("gets the copy it missed"), 1);
}

// Both copied while the link was down: the later copy wins on both sides, whichever side
// subscribes first; a copy that crossed meanwhile (b reaches a directly) is not sent back.
TEST(Relink, TheNewerCopyOfTwoMadeWhileApartWinsOnBothSides) {
  LogCapture log;
  RelayedPair pair;
  ASSERT_TRUE(pair.WaitLinked());
  const std::int64_t now = NowUnixSeconds();
  pair.relay->Refuse(true);
  pair.relay->Cut();
  ASSERT_TRUE(Eventually([&] { return pair.a.manager->IsReconnecting(pair.b.id()); },
                         std::chrono::seconds(30)));
  // b's copy cannot reach a; a's newer copy reaches b over b's own link.
  pair.b.clipboard.Emit(Text("older, from b", now));
  pair.a.clipboard.Emit(Text("newer, from a", now + 5));
  ASSERT_TRUE(pair.b.clipboard.WaitForTexts(1));
  pair.relay->Refuse(false);
  ASSERT_TRUE(pair.WaitLinked(std::chrono::seconds(40)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(pair.a.clipboard.texts().empty()) << "b's older copy must not replace a's";
  EXPECT_EQ(TextsOf(pair.b.clipboard), (std::vector<std::string>{"newer, from a"}));
  EXPECT_EQ(log.Count("gets the copy it missed"), 0);
}

// Neither end hears a reset: every packet is dropped both ways until the fault ends. Both sides
// notice by their pings, link again once packets flow, and texts cross both ways.
TEST(Relink, AHalfOpenLinkIsNoticedAndTextsCrossOnceItEnds) {
  RelayedPair pair(true);
  ASSERT_TRUE(pair.WaitLinked());
  pair.relay->Blackhole(true);
  pair.back->Blackhole(true);
  // The dead link is noticed. Each side notices in its own time, and one may link again
  // (straight to the other's own port, which no relay stands in front of) without ever being
  // seen reconnecting: what counts is that texts cross both ways afterwards.
  ASSERT_TRUE(Eventually(
      [&] {
        return pair.a.manager->IsReconnecting(pair.b.id()) ||
               pair.b.manager->IsReconnecting(pair.a.id());
      },
      std::chrono::seconds(60)));
  pair.relay->Blackhole(false);
  pair.back->Blackhole(false);
  // The pause before the next attempt may have grown to its 30 s bound meanwhile.
  ASSERT_TRUE(pair.WaitLinked(std::chrono::seconds(90), false));
  const std::int64_t now = NowUnixSeconds();
  pair.a.clipboard.Emit(Text("from a", now));
  ASSERT_TRUE(pair.b.clipboard.WaitForTexts(1));
  pair.b.clipboard.Emit(Text("from b", now + 1));
  ASSERT_TRUE(pair.a.clipboard.WaitForTexts(1));
  EXPECT_EQ(TextsOf(pair.a.clipboard), std::vector<std::string>{"from b"});
  EXPECT_EQ(TextsOf(pair.b.clipboard), std::vector<std::string>{"from a"});
}

std::size_t EntriesOf(const char* folder) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// Each lost and remade link ends its channels, calls, alarms and sockets: after several faults
// the process holds as many threads and descriptors as after the first.
TEST(Relink, ThreadsAndDescriptorsComeBackToTheirLevelAfterFaults) {
#ifdef _WIN32
  // Under Wine, /proc is the Linux one of another process: nothing of this one is counted there.
  GTEST_SKIP() << "counted through Linux's /proc";
#endif
  if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "counted through /proc";
  RelayedPair pair;
  ASSERT_TRUE(pair.WaitLinked());
  auto fault = [&](bool half_open) {
    if (half_open) {
      pair.relay->Blackhole(true);
    } else {
      pair.relay->Refuse(true);
      pair.relay->Cut();
    }
    // Generous: what is counted here is what the faults leave behind, not how fast they are
    // noticed, and a shared machine may be slow to notice.
    const bool noticed = Eventually([&] { return pair.a.manager->IsReconnecting(pair.b.id()); },
                                    std::chrono::seconds(90));
    pair.relay->Blackhole(false);
    pair.relay->Refuse(false);
    return noticed && pair.WaitLinked(std::chrono::seconds(90));
  };
  // The first fault lets the transport's pools take their size.
  ASSERT_TRUE(fault(false));
  ASSERT_TRUE(fault(true));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::size_t threads = EntriesOf("/proc/self/task");
  const std::size_t descriptors = EntriesOf("/proc/self/fd");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fault(i % 2 == 1)) << "fault " << i;
  std::size_t threads_now = 0;
  std::size_t descriptors_now = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        threads_now = EntriesOf("/proc/self/task");
        descriptors_now = EntriesOf("/proc/self/fd");
        return threads_now <= threads + 2 && descriptors_now <= descriptors + 4;
      },
      std::chrono::seconds(30)))
      << "threads " << threads << " -> " << threads_now << ", descriptors " << descriptors << " -> "
      << descriptors_now;
  std::printf("threads %zu -> %zu, descriptors %zu -> %zu\n", threads, threads_now, descriptors,
              descriptors_now);
}

// Nothing tells us that a peer left for good: it is asked again until nothing has named it for
// the give-up time (the link clock is moved on here), and a later report links it afresh.
TEST(Relink, APeerNotHeardOfForTheGiveUpTimeIsLeftUntilReportedAgain) {
  LogCapture log;
  RelayedPair pair;
  ASSERT_TRUE(pair.WaitLinked());
  const std::string peer = Hex(pair.b.id());
  pair.relay->Refuse(true);
  pair.relay->Cut();
  ASSERT_TRUE(log.WaitFor("three strike out for client " + peer, 1, std::chrono::seconds(20)));
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Just short of it: still asked.
  pair.a.clock_ahead_ms =
      duration_cast<milliseconds>(kRelinkGiveUp - std::chrono::minutes(1)).count();
  const std::size_t before = pair.relay->accepted();
  ASSERT_TRUE(
      Eventually([&] { return pair.relay->accepted() > before; }, std::chrono::seconds(20)));
  EXPECT_TRUE(pair.a.manager->IsReconnecting(pair.b.id()));
  EXPECT_EQ(log.Count("gave up linking peer"), 0);

  pair.a.clock_ahead_ms =
      duration_cast<milliseconds>(kRelinkGiveUp + std::chrono::minutes(1)).count();
  ASSERT_TRUE(log.WaitFor("gave up linking peer " + peer, 1, std::chrono::seconds(40)));
  EXPECT_FALSE(pair.a.manager->IsReconnecting(pair.b.id()));
  EXPECT_FALSE(pair.a.StatsFor(pair.b.id())->reconnecting) << "the tray no longer lists it";
  const std::size_t given_up = pair.relay->accepted();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_LE(pair.relay->accepted(), given_up + 1) << "asked no more (one may have been on its way)";

  pair.relay->Refuse(false);
  pair.Report(*pair.relay);
  ASSERT_TRUE(pair.WaitLinked());
  pair.b.clipboard.Emit(Text("after giving up", NowUnixSeconds()));
  ASSERT_TRUE(pair.a.clipboard.WaitForTexts(1));
}

TEST(Relink, PeerFoundAtAnotherAddressIsLinkedThere) {
  LogCapture log;
  RelayedPair pair;
  ASSERT_TRUE(pair.WaitLinked());
  FaultProxy moved(pair.b.port());
  // A subscription from the same host leaves a working link alone.
  pair.Report(moved, PeerSource::kSubscriber);
  EXPECT_EQ(pair.a.manager->GetClientAddress(pair.b.id()),
            "127.0.0.1:" + std::to_string(pair.relay->port()));
  // Its announcement from a new address moves the link there; the old one goes away.
  pair.Report(moved);
  EXPECT_EQ(pair.a.manager->GetClientAddress(pair.b.id()),
            "127.0.0.1:" + std::to_string(moved.port()));
  // The old link's streams may still be counted for a moment.
  ASSERT_TRUE(Eventually([&] { return moved.accepted() >= 1; }, std::chrono::seconds(20)));
  ASSERT_TRUE(pair.WaitLinked());
  EXPECT_TRUE(Eventually([&] { return pair.relay->connections() == 0; }, std::chrono::seconds(20)));
  pair.b.clipboard.Emit({0, 1, "", CBTextData{"over the new address", "", ""}});
  ASSERT_TRUE(pair.a.clipboard.WaitForTexts(1));
  EXPECT_EQ(pair.a.clipboard.texts().size(), 1u);

  // The old address going dark no longer matters.
  pair.relay->Refuse(true);
  pair.relay->Cut();
  pair.b.clipboard.Emit({0, 2, "", CBTextData{"still here", "", ""}});
  ASSERT_TRUE(pair.a.clipboard.WaitForTexts(2));
  EXPECT_EQ(log.Count("three strike out"), 0);
}

}  // namespace
}  // namespace zelko::testing

namespace zelko::testing {
namespace {

// A subscriber whose transport answers pings but that never reads: the server's writes stall
// once the stream's window is full, and the write bound ends the stream.
TEST(WriteBound, AWriteThatNeverCompletesEndsTheStream) {
  LogCapture log;
  Node server("server", "1234", kAllKinds, true, 0, true);
  ASSERT_TRUE(server.manager->Start());
  RawClient client(server.port());
  clipboardsync::ClipboardSyncRequest request;
  request.mutable_peer_info()->set_peer_id(42);
  request.mutable_peer_info()->set_capabilities(15);
  grpc::ClientContext context;
  context.AddMetadata("x-auth", RawClient::Token("1234"));
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto reader = client.stub().SyncClipboard(&context, request);
  ASSERT_TRUE(server.clipboard.WaitForObservers(1));
  for (int i = 0; i < 6; ++i) {
    auto png = std::make_shared<Bytes>(Bytes(2 * 1024 * 1024, static_cast<std::uint8_t>(i)));
    server.clipboard.Emit({0, 10 + i, "", CBImageData{64, 64, png}});
  }
  ASSERT_TRUE(log.WaitFor("a write to peer 2a did not complete", 1, std::chrono::seconds(45)));
  EXPECT_TRUE(server.clipboard.WaitForNoObservers(std::chrono::seconds(10)));
  EXPECT_TRUE(Eventually([&] { return server.StatsFor(42)->active_streams == 0; }));
  context.TryCancel();
  reader->Finish();
}

}  // namespace
}  // namespace zelko::testing
