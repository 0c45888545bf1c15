#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clipboardsync.grpc.pb.h"
#include "discovery/discovery_limits.h"
#include "trust/guess_limit.h"
#include "trust/identity.h"
#include "trust/peer_pins.h"
#include "trust/spake2.h"

namespace zelko {

// Pairing: the caller (SPAKE2's A) and the answering computer (B) prove to each other that they
// hold the same PIN, with each side's identity the fingerprint of the certificate the other saw
// in this TLS session, and each then pins the other's key under its peer id.
//
//   A -> B  PairStart {version 1, A's peer id, pA}
//   B -> A  {B's peer id, session, pB, B's confirmation}     B has counted one guess for A's
//   address A       checks B's confirmation; on failure it stops here and shows B nothing more A ->
//   B  PairConfirm {session, A's confirmation}            B pins A and takes the guess back A pins
//   B once B answers OK
inline constexpr std::uint32_t kPairingVersion = 1;
inline constexpr std::size_t kPairingSessionBytes = 16;
// Exchanges started and not yet confirmed, and how long one waits for its confirmation. A
// pairing takes two calls in a row; whoever opens sessions and leaves them has spent a guess on
// each, so a small table is enough.
inline constexpr std::size_t kMaxPairingSessions = 16;
inline constexpr auto kPairingSessionLifetime = std::chrono::seconds(20);

inline constexpr char kPairingLockedOutMessage[] = "Too many pairing attempts";
inline constexpr char kPairingFailedMessage[] = "Pairing failed";

// The additional data both sides feed into the key confirmation: the protocol's name and
// version and both peer ids, so that neither id can be swapped under a finished exchange.
std::vector<std::uint8_t> PairingAad(std::uint64_t caller_peer_id, std::uint64_t answering_peer_id);

// B's side, on the gRPC callback API. Handlers do only the elliptic-curve work of one exchange
// (about a millisecond) and never wait; `w` is derived from the PIN once, beforehand, since
// the memory-hard derivation is deliberately slow.
class PairingServiceImpl final : public clipboardsync::PeerPairingService::CallbackService {
 public:
  using PairedHook = std::function<void(std::uint64_t peer_id, const std::string& address)>;
  using Clock = std::chrono::steady_clock;

  PairingServiceImpl(Identity own, std::uint64_t own_peer_id, const Spake2Scalar& w, PeerPins& pins,
                     PairingGuessLimit& guesses, PairedHook on_paired = {},
                     std::function<Clock::time_point()> now = Clock::now);

  grpc::ServerUnaryReactor* PairStart(grpc::CallbackServerContext* context,
                                      const clipboardsync::PairStartRequest* request,
                                      clipboardsync::PairStartReply* reply) override;
  grpc::ServerUnaryReactor* PairConfirm(grpc::CallbackServerContext* context,
                                        const clipboardsync::PairConfirmRequest* request,
                                        clipboardsync::PairConfirmReply* reply) override;

 private:
  struct Session {
    std::array<std::uint8_t, kPairingSessionBytes> id;
    Fingerprint caller;
    std::uint64_t caller_peer_id;
    std::string address;
    Spake2Keys keys;
    Clock::time_point expires;
  };

  const Identity own_;
  const std::uint64_t own_peer_id_;
  const Spake2Scalar w_;
  PeerPins& pins_;
  PairingGuessLimit& guesses_;
  LogBudget repinning_log_;
  const PairedHook on_paired_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::vector<Session> sessions_;
};

// Lets a stopping program end the pairing calls that wait on their peers.
class PairingCancel {
 public:
  // Cancels the calls running now and refuses later ones.
  void Cancel();
  // False once cancelled: the call must not start.
  bool Attach(grpc::ClientContext* context);
  void Detach(grpc::ClientContext* context);

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<grpc::ClientContext*> calls_;
};

// A's side.
enum class PairingOutcome {
  kPaired,
  kOlderPeer,    // the peer has no pairing service (UNIMPLEMENTED)
  kRefused,      // a confirmation failed (another PIN, or someone in between), or the peer has
                 // pinned another key under our id
  kLockedOut,    // the peer refuses this address for now after failed attempts
  kUnreachable,  // no TLS connection, a deadline passed, or the peer failed otherwise
  kMalformed,    // the peer's answer was not what the protocol allows
};
struct PairingResult {
  PairingOutcome outcome = PairingOutcome::kUnreachable;
  std::uint64_t peer_id = 0;  // the answering computer's, once it answered
  Fingerprint fingerprint{};  // its key, when paired
  // The computer that answered showed this install's own key: the caller reached itself.
  bool self = false;
};

// Runs one pairing with the computer at `target` ("host:port") and returns what came of it;
// the caller pins on kPaired. `expected_peer_id`: the id the peer announced (0: not known, a
// peer given by address); an answer under another id is kMalformed. Blocks for up to two calls
// of `deadline` each: run it on a worker thread, never on a gRPC callback or the UI thread.
PairingResult PairWithPeer(const std::string& target, std::uint64_t expected_peer_id,
                           const Identity& own, std::uint64_t own_peer_id, const Spake2Scalar& w,
                           std::chrono::milliseconds deadline,
                           const grpc::ChannelArguments& args = {},
                           PairingCancel* cancel = nullptr);

const char* PairingOutcomeName(PairingOutcome outcome);

}  // namespace zelko
