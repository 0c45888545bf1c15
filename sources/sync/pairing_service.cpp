/*
 * Answers the two pairing calls. PairStart screens the request, charges a guess to the caller's
 * address, computes this side's half of the exchange and stores a Session; PairConfirm takes that
 * Session out, checks the caller's proof, then returns the guess and pins the key. The session
 * table is what links the calls, and mutex_ guards it because handlers can run at the same time.
 * PairingAad is used by the calling side as well, so both ends must build it from identical code.
 */
#include <openssl/rand.h>

#include <algorithm>

#include "common/logging.h"
#include "sync/cb_sync_peer_server_impl.h"
#include "sync/pairing.h"
#include "trust/trusted_credentials.h"

namespace zelko {

namespace {

constexpr char kAadContext[] = "zelko pairing v1";

// Fixed width and byte order make both computers produce the same bytes whatever their processor:
// 0x0102 becomes six zero bytes, then 01 and 02.
void AppendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

grpc::ServerUnaryReactor* Finish(grpc::CallbackServerContext* context, grpc::Status status) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

}  // namespace

std::vector<std::uint8_t> PairingAad(std::uint64_t caller_peer_id,
                                     std::uint64_t answering_peer_id) {
  // The - 1 drops the terminating zero: 16 bytes of text and two ids of 8 make 32 bytes. Changing
  // any of them makes this end unable to pair with computers that still use the old form.
  std::vector<std::uint8_t> aad(kAadContext, kAadContext + sizeof kAadContext - 1);
  AppendBigEndian(aad, caller_peer_id);
  AppendBigEndian(aad, answering_peer_id);
  return aad;
}

// pins and guesses are kept by reference and must outlive the service; the identity and w are
// copied into it.
PairingServiceImpl::PairingServiceImpl(Identity own, std::uint64_t own_peer_id,
                                       const Spake2Scalar& w, PeerPins& pins,
                                       PairingGuessLimit& guesses, PairedHook on_paired,
                                       std::function<Clock::time_point()> now)
    : own_(std::move(own)),
      own_peer_id_(own_peer_id),
      w_(w),
      pins_(pins),
      guesses_(guesses),
      repinning_log_(10, std::chrono::minutes(1)),
      on_paired_(std::move(on_paired)),
      now_(std::move(now)) {}

grpc::ServerUnaryReactor* PairingServiceImpl::PairStart(
    grpc::CallbackServerContext* context, const clipboardsync::PairStartRequest* request,
    clipboardsync::PairStartReply* reply) {
  const std::string address = PeerAddressFromPeerString(context->peer());
  auto caller = PeerFingerprint(*context->auth_context());
  // The caller's fingerprint goes into the key exchange and later ties PairConfirm to the same
  // computer, so nothing can start without one.
  if (!caller) {
    return Finish(context,
                  {grpc::StatusCode::FAILED_PRECONDITION, "A client certificate is needed"});
  }
  if (request->version() != kPairingVersion || request->share().size() != kSpake2MessageBytes) {
    return Finish(context, {grpc::StatusCode::INVALID_ARGUMENT, "Unknown pairing request"});
  }
  // Neither id can name another computer: PairWithPeer takes 0 as not known, and our own id would
  // file the caller's key under ourselves.
  if (request->peer_id() == own_peer_id_ || request->peer_id() == 0) {
    return Finish(context, {grpc::StatusCode::INVALID_ARGUMENT, "Unknown pairing request"});
  }
  // A pin holds until the PIN changes: whoever shows another key under a pinned id is refused,
  // PIN or not, so that nobody can take a paired computer's place by pairing anew.
  if (auto pinned = pins_.Find(request->peer_id()); pinned && *pinned != *caller) {
    if (auto grant = repinning_log_.Take(); grant.log) {
      LOG_WARN("Pairing: {} showed another key for peer {:x}, which is pinned; refused", address,
               request->peer_id());
    }
    return Finish(context, {grpc::StatusCode::PERMISSION_DENIED, kPairingFailedMessage});
  }
  // The checks above come first so that a request they refuse costs no guess. Both refusals here
  // read the same to the caller as a full session table does.
  switch (guesses_.Begin(address)) {
    case PairingGuessLimit::Verdict::kAllowed:
      break;
    case PairingGuessLimit::Verdict::kLockedOut:
    case PairingGuessLimit::Verdict::kBusy:
      return Finish(context, {grpc::StatusCode::RESOURCE_EXHAUSTED, kPairingLockedOutMessage});
  }
  // From here the attempt counts as a failed guess until its confirmation checks out.
  auto aad = PairingAad(request->peer_id(), own_peer_id_);
  auto exchange = Spake2::Start(Spake2Role::kB, w_, {}, {}, {});
  std::optional<Spake2Keys> keys;
  if (exchange)
    keys = exchange->Finish(AsBytes(request->share()), *caller, own_.fingerprint(), aad);
  if (!keys) {
    LOG_WARN("Pairing: refused a malformed request from {}", address);
    return Finish(context, {grpc::StatusCode::INVALID_ARGUMENT, "Unknown pairing request"});
  }
  Session session{{},      *caller, request->peer_id(),
                  address, *keys,   now_() + kPairingSessionLifetime};
  // PairConfirm looks a session up by this id, so one whose id could not be drawn is dropped
  // before it reaches the table.
  if (RAND_bytes(session.id.data(), static_cast<int>(session.id.size())) != 1) {
    return Finish(context, {grpc::StatusCode::INTERNAL, "No random bytes"});
  }
  {
    // Only the table work is done under the lock; the curve arithmetic above is finished by then
    // and does not hold up other handlers.
    std::lock_guard lock(mutex_);
    const auto now = now_();
    // No timer clears the table; expired entries go when a later PairStart gets this far. With 16
    // live sessions a 17th is refused until one is confirmed or its 20 seconds are over.
    std::erase_if(sessions_, [&](const Session& s) { return s.expires <= now; });
    if (sessions_.size() >= kMaxPairingSessions) {
      return Finish(context, {grpc::StatusCode::RESOURCE_EXHAUSTED, kPairingLockedOutMessage});
    }
    sessions_.push_back(session);
  }
  reply->set_peer_id(own_peer_id_);
  reply->set_session(session.id.data(), session.id.size());
  reply->set_share(exchange->message().data(), exchange->message().size());
  reply->set_confirmation(keys->confirmation().data(), keys->confirmation().size());
  return Finish(context, grpc::Status::OK);
}

grpc::ServerUnaryReactor* PairingServiceImpl::PairConfirm(
    grpc::CallbackServerContext* context, const clipboardsync::PairConfirmRequest* request,
    clipboardsync::PairConfirmReply*) {
  auto caller = PeerFingerprint(*context->auth_context());
  std::optional<Session> session;
  {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) {
      // The length is compared first because std::equal would read past a shorter string. The cast
      // matters where char is signed: byte 0x80 would otherwise compare as 128 against -128.
      return request->session().size() == s.id.size() &&
             std::equal(s.id.begin(), s.id.end(), request->session().begin(),
                        [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    });
    // One confirmation per session, right or wrong.
    if (it != sessions_.end()) {
      // The confirmation must come in time and under the certificate shown to PairStart. A late or
      // foreign attempt still uses the session up and gets the same NOT_FOUND as an unknown id.
      if (it->expires > now && caller && *caller == it->caller) session = *it;
      sessions_.erase(it);
    }
  }
  if (!session) return Finish(context, {grpc::StatusCode::NOT_FOUND, "No such pairing"});
  // Works on the copy, outside the lock. On failure Succeeded is not reached, so the guess charged
  // in PairStart stays counted.
  if (!session->keys.VerifyPeerConfirmation(AsBytes(request->confirmation()))) {
    LOG_WARN("Pairing: {} failed to prove the PIN (another PIN, or a computer in between)",
             session->address);
    return Finish(context, {grpc::StatusCode::PERMISSION_DENIED, kPairingFailedMessage});
  }
  guesses_.Succeeded(session->address);
  // Pinned before OK is sent: the caller pins only on that OK, so it does not hold a pin that this
  // side has yet to make.
  pins_.Pin(session->caller_peer_id, session->caller);
  LOG_INFO("Pairing: paired with {:x} at {} (key {})", session->caller_peer_id, session->address,
           ShortCode(session->caller));
  // Runs on the handler's thread before the answer goes out and without mutex_ held; a hook that
  // waits would delay the caller's result.
  if (on_paired_) on_paired_(session->caller_peer_id, session->address);
  return Finish(context, grpc::Status::OK);
}

const char* PairingOutcomeName(PairingOutcome outcome) {
  switch (outcome) {
    case PairingOutcome::kPaired:
      return "paired";
    case PairingOutcome::kOlderPeer:
      return "cannot pair";
    case PairingOutcome::kRefused:
      return "refused";
    case PairingOutcome::kLockedOut:
      return "locked out";
    case PairingOutcome::kUnreachable:
      return "unreachable";
    case PairingOutcome::kMalformed:
      return "malformed answer";
  }
  return "unknown";
}

}  // namespace zelko
