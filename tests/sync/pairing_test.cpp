/*
 * Runs the pairing handshake between PairWithPeer and PairingServiceImpl over TLS on loopback, and
 * checks the outcome the caller gets against what the answering side has pinned. Answerer owns a
 * server and the state its service works on; Caller holds a key and the scalar derived from its
 * PIN. Tests build fresh ones, so pins and failed guesses do not carry over from one test to the
 * next. A relay between the two, a server without the pairing service and a closed port stand in
 * for an unexpected other end.
 */
#include <grpcpp/client_context.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "config/memory_settings.h"
#include "support/log_capture.h"
#include "sync/pairing.h"
#include "trust/trusted_credentials.h"

namespace zelko::testing {
namespace {

using namespace std::chrono_literals;

// Logged in hex without a prefix, so the first test looks for "a11ce".
constexpr std::uint64_t kCallerId = 0xa11ce;
constexpr std::uint64_t kAnswererId = 0xb0b;

// ASSERT_ cannot be used in a function that returns a value, so a failed derivation is recorded
// here and a default scalar returned rather than an empty optional read.
Spake2Scalar ScalarOf(const std::string& pin) {
  auto w = DerivePinScalar(pin);
  EXPECT_TRUE(w);
  return w ? *w : Spake2Scalar{};
}

// One computer that answers pairings, with its own key, its PIN, its pins and its guess limit,
// over real TLS on loopback.
struct Answerer {
  explicit Answerer(const std::string& pin, std::uint64_t id = kAnswererId)
      : identity(*Identity::Generate()),
        pins(settings),
        service(identity, id, ScalarOf(pin), pins, guesses) {
    // Loaded before the server starts, so no call can arrive ahead of the pins.
    pins.Load(pin);
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose; BuildAndStart writes the choice to port, so target() is
    // usable once the constructor is done.
    builder.AddListeningPort("127.0.0.1:0", MakePeerServerCredentials(identity, std::nullopt),
                             &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
  }
  // A deadline of now cancels calls still running instead of waiting for them.
  ~Answerer() { server->Shutdown(std::chrono::system_clock::now()); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }

  // Order matters: service is built from the members above it, and server, declared last, is
  // destroyed first, while the service it calls still exists.
  MemorySettings settings;
  Identity identity;
  PeerPins pins;
  PairingGuessLimit guesses;
  PairingServiceImpl service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

struct Caller {
  explicit Caller(const std::string& pin) : identity(*Identity::Generate()), w(ScalarOf(pin)) {}
  PairingResult PairWith(const Answerer& answerer, std::uint64_t expected = kAnswererId) {
    return PairWithPeer(answerer.target(), expected, identity, kCallerId, w, 5000ms);
  }
  Identity identity;
  Spake2Scalar w;
};

TEST(Pairing, OnePinPairsBothWaysAndEachSidePinsTheKeyItSaw) {
  LogCapture log;
  Answerer answerer("2468");
  Caller caller("2468");
  auto result = caller.PairWith(answerer);
  ASSERT_EQ(result.outcome, PairingOutcome::kPaired) << PairingOutcomeName(result.outcome);
  EXPECT_EQ(result.peer_id, kAnswererId);
  EXPECT_EQ(result.fingerprint, answerer.identity.fingerprint());
  EXPECT_EQ(answerer.pins.Find(kCallerId), caller.identity.fingerprint());
  EXPECT_TRUE(log.Contains("Pairing: paired with a11ce at 127.0.0.1"));
  // Pairing again with the same key is allowed (a lost reply is retried).
  EXPECT_EQ(caller.PairWith(answerer).outcome, PairingOutcome::kPaired);
  EXPECT_FALSE(log.Contains("2468"));
}

TEST(Pairing, EachWrongGuessCostsOneAttemptAndFiveLockTheAddressOut) {
  LogCapture log;
  Answerer answerer("2468");
  Caller wrong("1357");
  // Five wrong guesses are each refused; the sixth try is turned away as locked out, and so is a
  // caller with the right PIN and a fresh key. Those two later tries must not log the lockout
  // again.
  for (int i = 0; i < 5; ++i) {
    auto result = wrong.PairWith(answerer);
    ASSERT_EQ(result.outcome, PairingOutcome::kRefused) << i;
  }
  EXPECT_EQ(answerer.pins.size(), 0u);
  EXPECT_EQ(wrong.PairWith(answerer).outcome, PairingOutcome::kLockedOut);
  Caller right("2468");
  EXPECT_EQ(right.PairWith(answerer).outcome, PairingOutcome::kLockedOut) << "by address";
  EXPECT_EQ(log.Count("refused for 60 min after 5 failed attempts"), 1);
}

TEST(Pairing, APinnedIdCannotBeTakenByAnotherKeyEvenWithThePin) {
  Answerer answerer("2468");
  Caller first("2468");
  ASSERT_EQ(first.PairWith(answerer).outcome, PairingOutcome::kPaired);
  // Differs from the repeat in the first test only in its key: there one Caller pairs twice, here
  // a second Caller brings a new identity under kCallerId.
  Caller impostor("2468");  // same id, another key
  EXPECT_EQ(impostor.PairWith(answerer).outcome, PairingOutcome::kRefused);
  EXPECT_EQ(answerer.pins.Find(kCallerId), first.identity.fingerprint());
}

TEST(Pairing, TheCallerChecksWhoAnswers) {
  Answerer answerer("2468");
  Caller caller("2468");
  // The answerer reports 0xb0b, so expecting 0x999 fails although the PINs match; 0 accepts
  // whichever id answers.
  EXPECT_EQ(caller.PairWith(answerer, 0x999).outcome, PairingOutcome::kMalformed)
      << "another id than the one announced";
  EXPECT_EQ(caller.PairWith(answerer, 0).outcome, PairingOutcome::kPaired) << "id not known";
}

// A host in the middle that knows the PIN and relays an honest exchange word for word, over
// TLS sessions of its own (the only way to read what crosses): each side binds the key it saw,
// so the two transcripts differ and the caller refuses the answer's confirmation.
class Relay final : public clipboardsync::PeerPairingService::Service {
 public:
  Relay(const Identity& own, const std::string& target)
      : stub_(clipboardsync::PeerPairingService::NewStub(
            PeerChannel(target, MakePairingChannelCredentials(own)))) {}
  grpc::Status PairStart(grpc::ServerContext*, const clipboardsync::PairStartRequest* request,
                         clipboardsync::PairStartReply* reply) override {
    grpc::ClientContext context;
    return stub_->PairStart(&context, *request, reply);
  }
  grpc::Status PairConfirm(grpc::ServerContext*, const clipboardsync::PairConfirmRequest* request,
                           clipboardsync::PairConfirmReply* reply) override {
    grpc::ClientContext context;
    // Counted before forwarding, so a confirmation that fails further on still shows; atomic
    // because handlers run on the server's threads.
    ++confirms;
    return stub_->PairConfirm(&context, *request, reply);
  }
  std::atomic<int> confirms{0};

 private:
  std::unique_ptr<clipboardsync::PeerPairingService::Stub> stub_;
};

TEST(Pairing, AHostInTheMiddleWithThePinPairsNobody) {
  Answerer answerer("2468");
  auto middle = *Identity::Generate();
  Relay relay(middle, answerer.target());
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", MakePeerServerCredentials(middle, std::nullopt), &port);
  builder.RegisterService(&relay);
  auto server = builder.BuildAndStart();
  Caller caller("2468");
  auto result = PairWithPeer("127.0.0.1:" + std::to_string(port), kAnswererId, caller.identity,
                             kCallerId, caller.w, 5000ms);
  EXPECT_EQ(result.outcome, PairingOutcome::kRefused);
  // Zero means the caller stopped after the PairStart reply. The answerer therefore never got a
  // confirmation, and pinned nothing.
  EXPECT_EQ(relay.confirms, 0) << "the caller showed nothing more";
  EXPECT_EQ(answerer.pins.size(), 0u);
  server->Shutdown(std::chrono::system_clock::now());
}

// An older peer has no pairing service; a closed port is unreachable.
TEST(Pairing, OlderPeersAndClosedPortsAreToldApart) {
  auto identity = *Identity::Generate();
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", MakePeerServerCredentials(identity, std::nullopt), &port);
  // No method is overridden; it is registered so that a gRPC server answers on the port but does
  // not know the pairing calls.
  clipboardsync::ClipboardSyncService::CallbackService sync_only;
  builder.RegisterService(&sync_only);
  auto server = builder.BuildAndStart();
  Caller caller("2468");
  auto w = caller.w;
  EXPECT_EQ(
      PairWithPeer("127.0.0.1:" + std::to_string(port), 0, caller.identity, kCallerId, w, 5000ms)
          .outcome,
      PairingOutcome::kOlderPeer);
  server->Shutdown(std::chrono::system_clock::now());
  // The server must be fully down before the next call, which reuses the port number to find
  // nobody listening.
  server->Wait();
  EXPECT_EQ(
      PairWithPeer("127.0.0.1:" + std::to_string(port), 0, caller.identity, kCallerId, w, 1000ms)
          .outcome,
      PairingOutcome::kUnreachable);
}

}  // namespace
}  // namespace zelko::testing
