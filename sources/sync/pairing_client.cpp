/*
 * Runs the calling half of a pairing as two blocking calls on one channel. The answer to PairStart
 * supplies the peer's share, session and confirmation; only if that confirmation verifies does
 * PairConfirm send ours. PairingCancel holds the contexts of running calls so that another thread
 * can end them, and Attached keeps each one listed just while its call runs. A result starts as
 * kUnreachable, which is what an early return reports unless it sets something else.
 */
#include <grpcpp/client_context.h>

#include "sync/pairing.h"
#include "trust/trusted_credentials.h"

namespace zelko {

namespace {

std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RESOURCE_EXHAUSTED comes back both for a used-up guess limit and for a full session table, and
// NOT_FOUND for a session that has expired or was already used. A passed deadline or a cancelled
// call lands in the default.
PairingOutcome OutcomeOf(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::UNIMPLEMENTED:
      return PairingOutcome::kOlderPeer;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return PairingOutcome::kLockedOut;
    case grpc::StatusCode::PERMISSION_DENIED:
      return PairingOutcome::kRefused;
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::NOT_FOUND:
      return PairingOutcome::kMalformed;
    default:
      return PairingOutcome::kUnreachable;
  }
}

// Attaches a call's context to a cancel for as long as the call runs.
class Attached {
 public:
  // Without a cancel object the call may simply run. ok_ is kept so that the destructor removes
  // only a context that was really added.
  Attached(PairingCancel* cancel, grpc::ClientContext* context)
      : cancel_(cancel), context_(context), ok_(!cancel || cancel->Attach(context)) {}
  ~Attached() {
    if (cancel_ && ok_) cancel_->Detach(context_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return ok_; }

 private:
  PairingCancel* cancel_;
  grpc::ClientContext* context_;
  bool ok_;
};

}  // namespace

void PairingCancel::Cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // The lock is held throughout the loop because Detach needs it too: a finishing call cannot
  // destroy its context while it is being cancelled here.
  for (auto* context : calls_) context->TryCancel();
}

bool PairingCancel::Attach(grpc::ClientContext* context) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  calls_.push_back(context);
  return true;
}

void PairingCancel::Detach(grpc::ClientContext* context) {
  std::lock_guard lock(mutex_);
  std::erase(calls_, context);
}

PairingResult PairWithPeer(const std::string& target, std::uint64_t expected_peer_id,
                           const Identity& own, std::uint64_t own_peer_id, const Spake2Scalar& w,
                           std::chrono::milliseconds deadline, const grpc::ChannelArguments& args,
                           PairingCancel* cancel) {
  PairingResult result;
  auto channel = PeerChannel(target, MakePairingChannelCredentials(own), args);
  auto stub = clipboardsync::PeerPairingService::NewStub(channel);

  auto exchange = Spake2::Start(Spake2Role::kA, w, {}, {}, {});
  if (!exchange) return result;
  clipboardsync::PairStartRequest start;
  start.set_version(kPairingVersion);
  start.set_peer_id(own_peer_id);
  start.set_share(exchange->message().data(), exchange->message().size());
  clipboardsync::PairStartReply answer;
  grpc::ClientContext start_context;
  start_context.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::Status status;
  {
    Attached attached(cancel, &start_context);
    if (!attached.ok()) return result;
    status = stub->PairStart(&start_context, start, &answer);
  }
  // Read before the status is checked, since a call to ourselves is refused: the service answers
  // INVALID_ARGUMENT to its own peer id, so the outcome is kMalformed while self can still tell
  // why.
  if (auto auth = start_context.auth_context()) {
    result.self = PeerFingerprint(*auth) == own.fingerprint();
  }
  if (!status.ok()) {
    result.outcome = OutcomeOf(status);
    return result;
  }
  result.peer_id = answer.peer_id();
  // The key this exchange is bound to: the one the server showed on this very connection.
  auto server =
      start_context.auth_context() ? PeerFingerprint(*start_context.auth_context()) : std::nullopt;
  // Without a server key there is no identity to bind the exchange to. An expected id of 0 accepts
  // whichever id answers, except our own.
  if (!server || answer.session().size() != kPairingSessionBytes ||
      answer.peer_id() == own_peer_id ||
      (expected_peer_id != 0 && answer.peer_id() != expected_peer_id)) {
    result.outcome = PairingOutcome::kMalformed;
    return result;
  }
  // Caller first, answering computer second, for both fingerprints and ids: the service passes
  // them in the same order, and swapping them on one side would make every confirmation fail.
  auto keys = exchange->Finish(AsBytes(answer.share()), own.fingerprint(), *server,
                               PairingAad(own_peer_id, answer.peer_id()));
  if (!keys) {
    result.outcome = PairingOutcome::kMalformed;
    return result;
  }
  if (!keys->VerifyPeerConfirmation(AsBytes(answer.confirmation()))) {
    // Another PIN, or someone in between: B learns nothing more from us.
    result.outcome = PairingOutcome::kRefused;
    return result;
  }
  clipboardsync::PairConfirmRequest confirm;
  confirm.set_session(answer.session());
  confirm.set_confirmation(keys->confirmation().data(), keys->confirmation().size());
  clipboardsync::PairConfirmReply done;
  grpc::ClientContext confirm_context;
  confirm_context.set_deadline(std::chrono::system_clock::now() + deadline);
  {
    Attached attached(cancel, &confirm_context);
    // A cancel that arrived between the two calls is caught here; the outcome stays kUnreachable
    // although peer_id is already filled in.
    if (!attached.ok()) return result;
    status = stub->PairConfirm(&confirm_context, confirm, &done);
  }
  if (!status.ok()) {
    result.outcome = OutcomeOf(status);
    return result;
  }
  auto confirmed_by = confirm_context.auth_context()
                          ? PeerFingerprint(*confirm_context.auth_context())
                          : std::nullopt;
  // The channel may have reconnected between the calls, so the key is compared again. server holds
  // a value by now, so a missing certificate counts as a difference too.
  if (confirmed_by != server) {
    result.outcome = PairingOutcome::kRefused;
    return result;
  }
  result.outcome = PairingOutcome::kPaired;
  result.fingerprint = *server;
  return result;
}

}  // namespace zelko
