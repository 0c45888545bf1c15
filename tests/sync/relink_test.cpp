#include <gtest/gtest.h>

#include <filesystem>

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

// Two paired computers; a reaches b only through the relay (b reaches a directly).
struct RelayedPair {
  RelayedPair()
      : a("alpha", "1234", kAllKinds, false, true), b("beta", "1234", kAllKinds, false, true) {
    EXPECT_TRUE(a.manager->Start());
    EXPECT_TRUE(b.manager->Start());
    relay = std::make_unique<FaultProxy>(b.port());
    Report(*relay);
  }
  void Report(const FaultProxy& via, PeerSource source = PeerSource::kDiscovery) {
    a.manager->NotifyNewPeerFound(b.id(), "127.0.0.1", via.port(), source);
  }
  bool WaitLinked(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return Eventually([&] { return Linked(a, b); }, timeout);
  }
  Node a, b;
  std::unique_ptr<FaultProxy> relay;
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
  ASSERT_TRUE(pair.WaitLinked());
  EXPECT_GE(moved.accepted(), 1u);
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
  Node server("server", "1234", kAllKinds, true, true);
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
