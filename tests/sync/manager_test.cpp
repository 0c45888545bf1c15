#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>

#include "clipboard/simple_file_data_provider.h"
#include "common/thread_pool.h"
#include "sync/cb_sync_peer_client_impl.h"
#include "sync/channel_reaper.h"
#include "sync_test_support.h"

namespace zelko::testing {
namespace {

std::string Hex(std::uint64_t id) { return fmt::format("{:x}", id); }

Bytes RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

// Reads [offset, offset+length) through a received file entry's reader, as the remote-file
// layer does.
std::pair<int, Bytes> ReadRemote(const CBRemoteFileEntry& entry, std::int64_t offset,
                                 std::int64_t length) {
  std::promise<std::pair<int, Bytes>> done;
  entry.reader->AsyncReadData(entry.access_key, offset, length,
                              [&](int status, std::optional<Bytes> data) {
                                done.set_value({status, std::move(data).value_or(Bytes{})});
                              });
  return done.get_future().get();
}

bool Linked(const Node& a, const Node& b) {
  auto ab = a.StatsFor(b.id());
  auto ba = b.StatsFor(a.id());
  return a.manager->GetClientStrikes(b.id()) && b.manager->GetClientStrikes(a.id()) && ab && ba &&
         ab->active_streams == 2 && ba->active_streams == 2;
}

TEST(ManagerLink, OneReportLinksBothWaysAndContentCrosses) {
  LogCapture log;
  TempDir dir;
  auto pool = std::make_unique<ThreadPool>(2);
  Node a("alpha"), b("beta");
  ASSERT_NE(a.id(), b.id());
  ASSERT_TRUE(a.manager->Start());
  ASSERT_TRUE(b.manager->Start());

  a.manager->NotifyNewPeerFound(b.id(), "127.0.0.1", b.port(), PeerSource::kDiscovery);
  ASSERT_TRUE(Eventually([&] { return Linked(a, b); }));
  EXPECT_EQ(log.Count("from LDS"), 1);
  // Each side's server also hears of the other's subscription; a already follows b. A server
  // counts a stream before it tells its manager of the subscriber, so the streams above can be
  // seen before the last of these lines.
  ASSERT_TRUE(log.WaitFor("client already existed"));
  EXPECT_EQ(log.Count("from Sync Server"), 2);
  EXPECT_EQ(log.Count("client already existed"), 1);

  // Text from b to a, every form kept apart.
  b.clipboard.Emit({0, 100, "text/plain", CBTextData{"plain", "{\\rtf1}", "<b>x</b>"}});
  ASSERT_TRUE(a.clipboard.WaitForTexts(1));
  auto text = a.clipboard.texts().at(0);
  EXPECT_EQ(text.text, "plain");
  EXPECT_EQ(text.rtf, "{\\rtf1}");
  EXPECT_EQ(text.html, "<b>x</b>");
  EXPECT_EQ(text.mime, "text/plain");

  // An image larger than the default 4 MiB message limit, from a to b.
  auto png = std::make_shared<Bytes>(RandomBytes(6 * 1024 * 1024 + 123, 1));
  a.clipboard.Emit({0, 101, "", CBImageData{640, 480, png}});
  ASSERT_TRUE(b.clipboard.WaitForImages(1));
  auto image = b.clipboard.images().at(0);
  EXPECT_EQ(image.width, 640);
  EXPECT_EQ(image.height, 480);
  EXPECT_TRUE(image.data == *png);

  // A file list from b to a; the body is read in ranges through the entry's reader.
  Bytes body = RandomBytes(3'000'000, 2);
  std::ofstream(dir.path() / "f.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  CBFileList files;
  files.push_back({"top", 0, 0x10, 0, 0, 0, true, false, nullptr});
  files.push_back({"top\\f.bin", body.size(), 0x20, 10, 20, 30, false, true,
                   std::make_shared<SimpleFileDataProvider>(*pool, dir.path() / "f.bin")});
  b.clipboard.Emit({0, 102, "", files});
  ASSERT_TRUE(a.clipboard.WaitForFileLists(1));
  auto received = a.clipboard.file_lists().at(0);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(received[0].is_directory);
  EXPECT_EQ(received[0].reader, nullptr);
  EXPECT_TRUE(received[0].access_key.empty());
  const auto& file = received[1];
  EXPECT_EQ(file.rel, "top\\f.bin");
  EXPECT_EQ(file.size, body.size());
  EXPECT_EQ(file.last_write_time, 30);
  ASSERT_NE(file.reader, nullptr);
  Bytes fetched;
  constexpr std::int64_t kRange = 1 << 20;
  for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(body.size()); offset += kRange) {
    auto [status, data] = ReadRemote(file, offset, kRange);
    ASSERT_EQ(status, kReadOk);
    fetched.insert(fetched.end(), data.begin(), data.end());
  }
  EXPECT_TRUE(fetched == body);
  EXPECT_EQ(ReadRemote(file, 0, -5).first, kReadRemoteFailed);
  CBRemoteFileEntry unknown = file;
  unknown.access_key = "AAAAAAAAAAAAAAAA";
  EXPECT_EQ(ReadRemote(unknown, 0, 4).first, kReadRemoteFailed);
  EXPECT_EQ(log.Count("AsyncReadData failed over peer " + Hex(b.id())), 2);

  auto stats = a.StatsFor(b.id()).value();
  EXPECT_EQ(stats.system, PeerSystem::kLinux);
  EXPECT_EQ(stats.device_name, "beta");
  EXPECT_EQ(stats.user_name, "user-beta");
  EXPECT_EQ(stats.capabilities, 15u);
  EXPECT_EQ(stats.port, b.port());
  EXPECT_EQ(stats.address, "127.0.0.1");
  EXPECT_EQ(stats.sent, 1);
  EXPECT_EQ(stats.received, 2);

  // Stop ends every call before returning; the peer notices and drops its client.
  a.manager->Stop();
  EXPECT_EQ(a.manager->tracker()->size(), 0u);
  EXPECT_EQ(a.manager->GetClientCount(), 0u);
  EXPECT_EQ(a.StatsFor(b.id())->active_streams, 0);
  EXPECT_EQ(a.clipboard.observer_count(), 0);
  EXPECT_TRUE(Eventually([&] { return b.manager->GetClientCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return b.StatsFor(a.id())->active_streams == 0; }));
  // A file entry still held on the clipboard outlives the stopped manager's table safely.
  EXPECT_EQ(ReadRemote(file, 0, 4).first, kReadRemoteFailed);
}

constexpr std::uint32_t kAllKinds = kLinkText | kLinkImage | kLinkFile | kLinkAudio;

// Two computers with one PIN that have never met pair on one report and link both ways by
// pinned keys, without any link for older peers; each has pinned the key the other holds.
TEST(ManagerTrust, OnePinPairsAndLinksByPinnedKeys) {
  LogCapture log;
  Node a("alpha", "1234", kAllKinds, false), b("beta", "1234", kAllKinds, false);
  ASSERT_TRUE(a.manager->Start());
  ASSERT_TRUE(b.manager->Start());
  a.manager->NotifyNewPeerFound(b.id(), "127.0.0.1", b.port(), PeerSource::kDiscovery);
  ASSERT_TRUE(Eventually([&] { return Linked(a, b); }));
  EXPECT_TRUE(a.StatsFor(b.id())->verified);
  EXPECT_TRUE(b.StatsFor(a.id())->verified);
  EXPECT_EQ(a.manager->GetPinnedKey(b.id()), b.manager->identity()->fingerprint());
  EXPECT_EQ(b.manager->GetPinnedKey(a.id()), a.manager->identity()->fingerprint());
  EXPECT_EQ(log.Count("Pairing: paired with"), 2) << "once on each side";
  b.clipboard.Emit({0, 100, "text/plain", CBTextData{"over pinned keys", "", ""}});
  ASSERT_TRUE(a.clipboard.WaitForTexts(1));
  EXPECT_EQ(a.clipboard.texts().at(0).text, "over pinned keys");
  EXPECT_EQ(a.manager->GetRefusedUnverifiedPeers(), 0);
}

TEST(ManagerTrust, AnotherPinNeitherPairsNorLinksAndIsNotAskedAgainAtOnce) {
  LogCapture log;
  Node a("alpha", "1234", kAllKinds, false), b("beta", "5678", kAllKinds, false);
  ASSERT_TRUE(a.manager->Start());
  ASSERT_TRUE(b.manager->Start());
  a.manager->NotifyNewPeerFound(b.id(), "127.0.0.1", b.port(), PeerSource::kDiscovery);
  ASSERT_TRUE(log.WaitFor("failed: refused"));
  ASSERT_TRUE(Eventually([&] { return a.manager->GetPairingsRunning() == 0; }));
  a.manager->NotifyNewPeerFound(b.id(), "127.0.0.1", b.port(), PeerSource::kDiscovery);
  EXPECT_EQ(a.manager->GetPairingsRunning(), 0u);
  EXPECT_EQ(log.Count("failed to prove the PIN"), 0) << "the caller stopped at b's confirmation";
  EXPECT_EQ(a.manager->GetClientCount(), 0u);
  EXPECT_EQ(b.manager->GetClientCount(), 0u);
  EXPECT_FALSE(a.manager->GetPinnedKey(b.id()));
}

// An older peer proves the PIN with a token per call over the shared key: refused (and
// counted, for the Configure dialog) unless the user allows such peers.
TEST(ManagerTrust, OlderPeersAreServedOnlyWhileAllowed) {
  Node server("server", "1234", kAllKinds, false);
  ASSERT_TRUE(server.manager->Start());
  RawClient older(server.port());
  clipboardsync::QueryInfoRequest request;
  clipboardsync::QueryInfoReply reply;
  auto refused =
      older.stub().QueryInfo(older.Context(RawClient::Token("1234")).get(), request, &reply);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(server.manager->GetRefusedUnverifiedPeers(), 1);
  auto no_proof = older.stub().QueryInfo(older.Context(std::nullopt).get(), request, &reply);
  EXPECT_EQ(no_proof.error_code(), grpc::StatusCode::UNAUTHENTICATED) << "pairing calls only";
  server.config.SetLinkUnverified(true);
  auto served =
      older.stub().QueryInfo(older.Context(RawClient::Token("1234")).get(), request, &reply);
  EXPECT_TRUE(served.ok()) << served.error_message();
  EXPECT_EQ(reply.peer_info().peer_id(), server.id());
}

TEST(ManagerStrikes, UnreachablePeerIsDroppedAtTheThirdFailure) {
  LogCapture log;
  Node a("alpha");
  a.PinBeforeStart(0x99);  // a paired peer that went away
  ASSERT_TRUE(a.manager->Start());
  // Reports that cannot name a reachable peer are ignored without a word.
  a.manager->NotifyNewPeerFound(0, "127.0.0.1", 1000, PeerSource::kDiscovery);
  a.manager->NotifyNewPeerFound(5, "", 1000, PeerSource::kDiscovery);
  a.manager->NotifyNewPeerFound(5, "127.0.0.1", 0, PeerSource::kSubscriber);
  EXPECT_EQ(log.Count("found a peer"), 0);
  EXPECT_EQ(a.manager->GetClientCount(), 0u);

  int closed = ClosedPort();
  a.manager->NotifyNewPeerFound(0x99, "127.0.0.1", closed, PeerSource::kDiscovery);
  ASSERT_TRUE(
      log.WaitFor("three strike out for client 99(\"127.0.0.1\":" + std::to_string(closed) + ")"));
  EXPECT_EQ(log.Count("read peer(99) info failed!"), 3);
  EXPECT_TRUE(Eventually([&] { return a.manager->GetClientCount() == 0; }));
  // The next report starts over with a fresh client.
  a.manager->NotifyNewPeerFound(0x99, "127.0.0.1", closed, PeerSource::kDiscovery);
  ASSERT_TRUE(log.WaitFor("three strike out for client 99", 2));
  EXPECT_EQ(log.Count("created a client for peer 99"), 2);
}

TEST(ManagerStrikes, SuccessResetsTheCountAndStopDrainsHungCalls) {
  LogCapture log;
  SilentListener silent;  // probes to it hang until cancelled
  Node a("alpha");
  for (std::uint64_t peer : {7, 8, 9}) a.PinBeforeStart(peer, static_cast<std::uint8_t>(peer));
  ASSERT_TRUE(a.manager->Start());
  a.manager->NotifyNewPeerFound(7, "127.0.0.1", silent.port(), PeerSource::kDiscovery);
  a.manager->NotifyNewPeerFound(7, "127.0.0.1", silent.port(), PeerSource::kDiscovery);
  EXPECT_EQ(log.Count("peer (7) client already existed"), 1);
  EXPECT_EQ(a.manager->GetClientStrikes(7), 0);

  struct Step {
    bool ok;
    std::optional<int> strikes;
  };
  const Step steps[] = {{false, 1}, {true, 0}, {false, 1}, {false, 2}, {false, std::nullopt}};
  for (const auto& step : steps) {
    a.manager->NotifyPeerClientStatus(7, step.ok);
    EXPECT_EQ(a.manager->GetClientStrikes(7), step.strikes);
  }
  a.manager->NotifyNewPeerFound(8, "127.0.0.1", silent.port(), PeerSource::kDiscovery);
  // (7 was linked once, so it is being linked again after a pause.)
  ASSERT_TRUE(a.manager->GetClientStrikes(8).has_value());
  EXPECT_GE(a.manager->tracker()->size(), 1u);

  a.manager->Stop();  // must cancel the hung probes and wait for their reports
  EXPECT_EQ(a.manager->tracker()->size(), 0u);
  EXPECT_EQ(a.manager->GetClientCount(), 0u) << "a report after Stop removes its entry";
  EXPECT_EQ(log.Count("RpcTracker: All client RPCs have finished."), 1);
  a.manager->NotifyNewPeerFound(9, "127.0.0.1", silent.port(), PeerSource::kDiscovery);
  EXPECT_EQ(a.manager->GetClientCount(), 0u);
}

TEST(ManagerBackoff, RefusedSubscriptionsAreRetriedWithGrowingPauses) {
  LogCapture log;
  Node a("alpha", "1234", 0);  // links nothing: the peer refuses its subscription
  Node b("beta");
  ASSERT_TRUE(a.manager->Start());
  ASSERT_TRUE(b.manager->Start());
  a.manager->NotifyNewPeerFound(b.id(), "127.0.0.1", b.port(), PeerSource::kDiscovery);
  const std::string probe_ok = "sync clipboard with peer(" + Hex(b.id()) + "), started=true";
  ASSERT_TRUE(log.WaitFor(probe_ok));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Pauses of 1 s, then 2 s: two or three probes in this window, not a spin of hundreds.
  int probes = log.Count(probe_ok);
  EXPECT_GE(probes, 2);
  EXPECT_LE(probes, 4);
  EXPECT_GE(log.Count("No capabilities"), 1);
  EXPECT_TRUE(a.manager->GetClientStrikes(b.id()).has_value()) << "a refusal is not a strike out";
  EXPECT_EQ(b.manager->GetClientCount(), 0u);

  // Once the condition clears, the next probe links, and the link goes both ways.
  a.config.SetLink(kLinkText);
  ASSERT_TRUE(Eventually([&] { return Linked(a, b); }, std::chrono::seconds(10)));
  b.clipboard.Emit({0, 1, "", CBTextData{"hi", "", ""}});
  EXPECT_TRUE(a.clipboard.WaitForTexts(1));
}

TEST(ManagerBackoff, StopCancelsAPendingPause) {
  LogCapture log;
  Node a("alpha", "1234", 0);
  Node b("beta");
  ASSERT_TRUE(a.manager->Start());
  ASSERT_TRUE(b.manager->Start());
  a.manager->NotifyNewPeerFound(b.id(), "127.0.0.1", b.port(), PeerSource::kDiscovery);
  ASSERT_TRUE(log.WaitFor("CbEventStreamReader: finished for peer " + Hex(b.id())));
  // The next probe now waits for its pause; Stop must not wait it out.
  a.manager->Stop();
  EXPECT_EQ(a.manager->tracker()->size(), 0u);
  EXPECT_EQ(a.manager->GetClientCount(), 0u);
  EXPECT_EQ(ChannelsAwaitingRelease(), 0u);
}

}  // namespace
}  // namespace zelko::testing
