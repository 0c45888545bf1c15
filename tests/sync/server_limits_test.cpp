// What one server gives a peer at most, how long shutdown takes with calls that cannot end by
// themselves, single-use call tokens, and the serialized events its subscribers share.

#include <gtest/gtest.h>

#include <cctype>
#include <future>

#include "sync/cb_sync_peer_server_impl.h"
#include "sync/channel_reaper.h"
#include "sync/pin_authenticator.h"
#include "sync/shared_event_cache.h"
#include "sync_test_support.h"

namespace zelko::testing {
namespace {

using clipboardsync::ClipboardDataEvent;
using grpc::StatusCode;

// A provider that takes reads and never answers them, like one stuck behind a busy pool.
class SilentProvider final : public DataProvider {
 public:
  void AsyncReadData(std::int64_t, std::int64_t, DataReadCallback callback) override {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(callback));
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<DataReadCallback> held_;
};

// Answers every read at once with `length` bytes of 7.
class EagerProvider final : public DataProvider {
 public:
  void AsyncReadData(std::int64_t, std::int64_t length, DataReadCallback callback) override {
    callback(kReadOk, Bytes(static_cast<std::size_t>(length), 7));
  }
};

// A stub on a connection of its own: channels with equal arguments share one.
std::unique_ptr<clipboardsync::ClipboardSyncService::Stub> OwnConnection(int port, int n) {
  grpc::ChannelArguments args;
  args.SetInt("zelko.test.connection", n);
  return clipboardsync::ClipboardSyncService::NewStub(RawChannel(port, args));
}

// One open subscription of a raw client.
struct Subscription {
  std::unique_ptr<grpc::ClientContext> context;
  std::unique_ptr<grpc::ClientReader<ClipboardDataEvent>> reader;

  grpc::Status End() {
    context->TryCancel();
    return reader->Finish();
  }
};

// Raw clients over several connections: one connection takes only so many streams at once.
class Subscribers {
 public:
  explicit Subscribers(int port) : port_(port) {}

  Subscription Open(std::uint64_t peer_id, std::uint32_t port = 0) {
    const std::size_t connection = opened_++ / 16;
    while (stubs_.size() <= connection) {
      stubs_.push_back(OwnConnection(port_, static_cast<int>(stubs_.size())));
    }
    clipboardsync::ClipboardSyncRequest request;
    request.mutable_peer_info()->set_peer_id(peer_id);
    request.mutable_peer_info()->set_capabilities(15);
    request.mutable_peer_info()->set_port(port);
    Subscription s;
    s.context = std::make_unique<grpc::ClientContext>();
    s.context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    s.context->AddMetadata("x-auth", RawClient::Token("1234"));
    s.reader = stubs_[connection]->SyncClipboard(s.context.get(), request);
    return s;
  }

 private:
  int port_;
  std::size_t opened_ = 0;
  std::vector<std::unique_ptr<clipboardsync::ClipboardSyncService::Stub>> stubs_;
};

TEST(ServerLimits, OneStreamPerPeerIdTheNewerWins) {
  Node server("server");
  ASSERT_TRUE(server.manager->Start());
  Subscribers subscribers(server.port());
  Subscription older = subscribers.Open(21);
  ASSERT_TRUE(server.clipboard.WaitForObservers(1));
  Subscription newer = subscribers.Open(21);
  ASSERT_TRUE(server.clipboard.WaitForObserversAdded(2));

  // The older stream ends with CANCELLED; the newer one carries on alone.
  ClipboardDataEvent event;
  EXPECT_FALSE(older.reader->Read(&event));
  EXPECT_EQ(older.reader->Finish().error_code(), StatusCode::CANCELLED);
  ASSERT_TRUE(Eventually([&] {
    auto stats = server.StatsFor(21);
    return server.clipboard.observer_count() == 1 && stats && stats->active_streams == 1;
  }));
  server.clipboard.Emit({0, 7, "", CBTextData{"to the newer", "", ""}});
  ASSERT_TRUE(newer.reader->Read(&event));
  EXPECT_EQ(event.text_data().text(), "to the newer");
  newer.End();
}

TEST(ServerLimits, SubscribersBeyondTheLimitAreRefusedAndNotLinkedBack) {
  LogCapture log;
  Node server("server");
  ASSERT_TRUE(server.manager->Start());
  // Subscribers name a port where nothing answers: each admitted one gets a client (a link
  // back) that simply fails its probes.
  const int nowhere = ClosedPort();
  Subscribers subscribers(server.port());
  std::vector<Subscription> open;
  for (std::uint64_t i = 0; i < kMaxSubscribers; ++i) {
    open.push_back(subscribers.Open(1000 + i, nowhere));
  }
  // 64 TLS handshakes: under the sanitizers on a busy two-core machine they took over 10 s.
  ASSERT_TRUE(server.clipboard.WaitForObservers(static_cast<int>(kMaxSubscribers),
                                                std::chrono::seconds(60)));

  const std::uint64_t extra = 1000 + kMaxSubscribers;
  Subscription refused = subscribers.Open(extra, nowhere);
  grpc::Status status = refused.reader->Finish();
  EXPECT_EQ(status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "Too many peers");
  EXPECT_EQ(log.Count(fmt::format("found a peer {:x}(", extra)), 0);
  EXPECT_FALSE(server.manager->GetClientStrikes(extra));
  EXPECT_FALSE(server.StatsFor(extra));
  EXPECT_EQ(server.clipboard.observer_count(), static_cast<int>(kMaxSubscribers));
  // A known peer may still replace its own stream while the table is full.
  Subscription again = subscribers.Open(1000, nowhere);
  EXPECT_EQ(open[0].reader->Finish().error_code(), StatusCode::CANCELLED);
  ASSERT_TRUE(server.clipboard.WaitForObserversAdded(static_cast<int>(kMaxSubscribers) + 1));

  // A place that frees up is taken by the next new subscriber.
  EXPECT_EQ(open[1].End().error_code(), StatusCode::CANCELLED);
  ASSERT_TRUE(Eventually(
      [&] { return server.clipboard.observer_count() == static_cast<int>(kMaxSubscribers) - 1; }));
  Subscription late = subscribers.Open(extra, nowhere);
  ASSERT_TRUE(server.clipboard.WaitForObserversAdded(static_cast<int>(kMaxSubscribers) + 2));
  EXPECT_TRUE(server.StatsFor(extra));
  late.End();
  again.End();
  for (std::size_t i = 2; i < open.size(); ++i) open[i].End();
}

// Every peer reported is paired with first: a flood of reports of peers that never answer
// runs a few pairings at a time, makes no client, and a stop ends the waiting pairings at once.
TEST(ServerLimits, DiscoveryBeyondThePairingLimitStartsNoMorePairings) {
  Node node("node");
  ASSERT_TRUE(node.manager->Start());
  SilentListener mute;  // pairings hang there
  for (std::uint64_t i = 0; i <= kMaxLinkedPeers + 5; ++i) {
    node.manager->NotifyNewPeerFound(5000 + i, "127.0.0.1", mute.port(), PeerSource::kDiscovery);
  }
  EXPECT_EQ(node.manager->GetPairingsRunning(), kMaxPairingsAtOnce);
  EXPECT_EQ(node.manager->GetClientCount(), 0u);
  const auto stop_started = std::chrono::steady_clock::now();
  node.manager->Stop();
  EXPECT_EQ(node.manager->GetPairingsRunning(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, kPairingCallDeadline);
}

TEST(ServerLimits, StatisticsOfPeersThatCameAndWentStayBounded) {
  Node node("node");
  ASSERT_TRUE(node.manager->Start());
  PeerDescription info;
  node.manager->UpdatePeerStats(1, "10.0.0.1", &info);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // strictly the oldest
  for (std::uint64_t i = 2; i <= kMaxPeerStats + 50; ++i) {
    info.device_name = "device-" + std::to_string(i);
    node.manager->UpdatePeerStats(i, "10.0.0.1", &info);
  }
  EXPECT_EQ(node.manager->GetPeerStats().size(), kMaxPeerStats);
  // The newest records are kept, the oldest idle ones gave way.
  EXPECT_TRUE(node.StatsFor(kMaxPeerStats + 50));
  EXPECT_FALSE(node.StatsFor(1));
}

TEST(ServerLimits, CallTokensAreSingleUse) {
  Node server("server");
  ASSERT_TRUE(server.manager->Start());
  RawClient client(server.port());
  auto query = [&](const std::string& token) {
    clipboardsync::QueryInfoReply reply;
    return client.stub().QueryInfo(client.Context(token).get(), {}, &reply);
  };
  std::string token = RawClient::Token("1234");
  std::string upper = token;
  for (std::size_t i = token.find('.') + 1; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  ASSERT_TRUE(query(token).ok());
  for (const std::string& replay : {token, upper}) {
    grpc::Status status = query(replay);
    EXPECT_EQ(status.error_code(), StatusCode::UNAUTHENTICATED) << replay;
    EXPECT_EQ(status.error_message(), "Unmatched peer");
  }
  EXPECT_TRUE(query(RawClient::Token("1234")).ok());
}

TEST(ServerLimits, TokenMemoryForgetsTheOldestBeyondItsCapacity) {
  TokenReplayMemory memory(3);
  for (std::uint64_t key : {1, 2, 3}) EXPECT_TRUE(memory.Insert(key));
  EXPECT_FALSE(memory.Insert(2));
  EXPECT_TRUE(memory.Insert(4));  // 1 is forgotten
  EXPECT_TRUE(memory.Insert(1));
  EXPECT_FALSE(memory.Insert(4));
  EXPECT_EQ(memory.size(), 3u);
  // The key is the digest, whichever case its digits come in.
  EXPECT_EQ(TokenReplayKey("salt.0123456789ABCDEF00"), TokenReplayKey("salt.0123456789abcdef11"));
  EXPECT_EQ(TokenReplayKey("salt.0123456789abcdef"), 0x0123456789abcdefULL);
}

TEST(ServerLimits, ReadsInFlightAreBoundedAndAbandonedOnesGiveBackTheirPlace) {
  Node server("server");
  ASSERT_TRUE(server.manager->Start());
  auto silent = std::make_shared<SilentProvider>();
  const std::string stuck_key = server.access_keys.Register(1, silent);
  const std::string eager_key = server.access_keys.Register(1, std::make_shared<EagerProvider>());
  auto read = [&](clipboardsync::ClipboardSyncService::Stub& stub, const std::string& key,
                  grpc::ClientContext* context, clipboardsync::AccessDataReply* reply) {
    clipboardsync::AccessDataRequest request;
    request.set_access_key(key);
    request.set_length(8);
    context->AddMetadata("x-auth", RawClient::Token("1234"));
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return stub.AccessData(context, request, reply);
  };

  // Stuck reads fill every place, over two connections.
  auto first = OwnConnection(server.port(), 1);
  auto second = OwnConnection(server.port(), 2);
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> stuck;
  std::vector<clipboardsync::AccessDataReply> replies(kMaxAccessDataInFlight);
  std::vector<grpc::Status> outcomes(kMaxAccessDataInFlight);
  for (int i = 0; i < kMaxAccessDataInFlight; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    auto& stub = i % 2 ? *first : *second;
    stuck.emplace_back([&, i, context = contexts.back().get()] {
      outcomes[i] = read(stub, stuck_key, context, &replies[i]);
    });
  }
  ASSERT_TRUE(Eventually([&] { return silent->held() == kMaxAccessDataInFlight; }));
  auto third = OwnConnection(server.port(), 3);
  grpc::ClientContext refused_context;
  clipboardsync::AccessDataReply reply;
  grpc::Status refused = read(*third, eager_key, &refused_context, &reply);
  EXPECT_EQ(refused.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "Too many reads");

  // Their peer gives up on them: the server ends them and the places are free again.
  for (auto& context : contexts) context->TryCancel();
  for (auto& t : stuck) t.join();
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.error_code(), StatusCode::CANCELLED);
  ASSERT_TRUE(Eventually([&] {
    grpc::ClientContext context;
    clipboardsync::AccessDataReply r;
    return read(*third, eager_key, &context, &r).ok() && r.data() == std::string(8, '\7');
  }));
}

TEST(ServerLimits, StopEndsStuckReadsAndStalledSubscribersWithinTheBound) {
  Node server("server");
  server.PinBeforeStart(0xABC);  // a paired peer that stopped answering
  ASSERT_TRUE(server.manager->Start());
  auto silent = std::make_shared<SilentProvider>();
  std::string key = server.access_keys.Register(1, silent);

  // Two reads that will never be answered.
  RawClient client(server.port());
  std::vector<std::promise<grpc::Status>> done(2);
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  clipboardsync::AccessDataRequest request;
  request.set_access_key(key);
  request.set_length(16);
  std::vector<clipboardsync::AccessDataReply> replies(done.size());
  for (std::size_t i = 0; i < done.size(); ++i) {
    contexts.push_back(client.Context(RawClient::Token("1234")));
    contexts.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    client.stub().async()->AccessData(contexts.back().get(), &request, &replies[i],
                                      [&done, i](const grpc::Status& s) { done[i].set_value(s); });
  }
  ASSERT_TRUE(Eventually([&] { return silent->held() == done.size(); }));

  // A subscriber that never reads, with more on its way than any window holds.
  Subscribers subscribers(server.port());
  Subscription stalled = subscribers.Open(31);
  ASSERT_TRUE(server.clipboard.WaitForObservers(1));
  auto big = std::make_shared<Bytes>(Bytes(20'000'000, 0x5A));
  server.clipboard.Emit({0, 1, "", CBImageData{1, 1, big}});
  server.clipboard.Emit({0, 2, "", CBImageData{2, 2, big}});
  // And a client of our own whose peer accepts the connection but never answers.
  SilentListener mute;
  server.manager->NotifyNewPeerFound(0xABC, "127.0.0.1", mute.port(), PeerSource::kDiscovery);
  ASSERT_TRUE(server.manager->GetClientStrikes(0xABC));

  auto started = std::chrono::steady_clock::now();
  server.manager->Stop();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::printf("Stop with stuck reads, a stalled subscriber and a mute peer: %lld ms\n",
              static_cast<long long>(took.count()));
  // A hang check, not a timing test: the bound is 1.5 s of shutdown grace plus cancellation.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The server ended them; the peer sees its connection go.
  for (auto& d : done) {
    auto future = d.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    StatusCode code = future.get().error_code();
    EXPECT_TRUE(code == StatusCode::CANCELLED || code == StatusCode::UNAVAILABLE) << code;
  }
  EXPECT_EQ(server.clipboard.observer_count(), 0);
  EXPECT_EQ(server.manager->GetClientCount(), 0u);
  // The mute peer's channel is closed too: alive, it would go on reconnecting (each attempt a
  // TLS handshake) while the process exits.
  EXPECT_EQ(ChannelsAwaitingRelease(), 0u);
  stalled.context->TryCancel();
  stalled.reader->Finish();
}

TEST(SharedEvents, OneBuildPerSnapshotSharedUntilReleased) {
  SharedEventCache cache;
  int built = 0;
  auto event_for = [&](const CBSnapshotData& snapshot) {
    return cache.Get(snapshot, [&] {
      ++built;
      auto event = std::make_unique<ClipboardDataEvent>();
      event->set_sequence(snapshot.sequence);
      event->set_mime(snapshot.mime);
      return event;
    });
  };
  auto png = std::make_shared<Bytes>(Bytes{1, 2, 3});
  CBSnapshotData image{4, 10, "image/png", CBImageData{1, 1, png}};
  auto first = event_for(image);
  auto second = event_for(image);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(built, 1);
  // The same header over other content is another event.
  struct Case {
    const char* name;
    CBSnapshotData snapshot;
  };
  const Case others[] = {
      {"other body", {4, 10, "image/png", CBImageData{1, 1, std::make_shared<Bytes>(*png)}}},
      {"other size", {4, 10, "image/png", CBImageData{2, 1, png}}},
      {"other time", {4, 11, "image/png", CBImageData{1, 1, png}}},
      {"text", {4, 10, "image/png", CBTextData{"a", "", ""}}},
  };
  for (const auto& c : others) {
    int before = built;
    auto bytes = event_for(c.snapshot);
    EXPECT_EQ(built, before + 1) << c.name;
    EXPECT_EQ(event_for(c.snapshot).get(), bytes.get()) << c.name;
  }
  CBSnapshotData text_a{5, 10, "", CBTextData{"same length", "", ""}};
  CBSnapshotData text_b{5, 10, "", CBTextData{"same_length", "", ""}};
  auto a = event_for(text_a);
  EXPECT_NE(event_for(text_b).get(), a.get());
  // Nobody holds the bytes any more: the cache keeps nothing alive.
  first.reset();
  second.reset();
  int before = built;
  event_for(image).reset();
  EXPECT_EQ(built, before + 1);
  // File lists are built for every subscriber (their keys are registered by the build).
  CBSnapshotData files{6, 10, "", CBFileList{}};
  auto f = event_for(files);
  before = built;
  auto g = event_for(files);
  EXPECT_EQ(built, before + 1);
  // One slice: each write references it.
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(a->Dump(&slices).ok());
  EXPECT_EQ(slices.size(), 1u);
}

TEST(SharedEvents, SubscribersReceiveTheSameEvent) {
  Node server("server");
  ASSERT_TRUE(server.manager->Start());
  Subscribers subscribers(server.port());
  std::vector<Subscription> open;
  for (std::uint64_t id = 41; id < 44; ++id) open.push_back(subscribers.Open(id));
  ASSERT_TRUE(server.clipboard.WaitForObservers(3));
  Bytes png(3'000'000);
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 13);
  server.clipboard.Emit({9, 99, "image/png", CBImageData{30, 20, std::make_shared<Bytes>(png)}});
  server.clipboard.Emit({10, 100, "", CBTextData{"text", "{\\rtf1}", "<p>x</p>"}});
  for (int kind = 0; kind < 2; ++kind) {
    std::string first;
    for (auto& s : open) {
      ClipboardDataEvent event;
      ASSERT_TRUE(s.reader->Read(&event));
      std::string bytes = event.SerializeAsString();
      if (first.empty()) first = bytes;
      EXPECT_EQ(bytes, first);
    }
  }
  for (auto& s : open) s.End();
}

}  // namespace
}  // namespace zelko::testing
