#include "sync/pin_authenticator.h"

#include "common/text.h"
#include "discovery/pin_token.h"
#include "trust/trusted_credentials.h"

namespace zelko {

namespace {
constexpr std::string_view kPairingPathPrefix = "/clipboardsync.PeerPairingService/";
}  // namespace

bool TokenReplayMemory::Insert(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  if (capacity_ == 0) return true;
  if (!keys_.insert(key).second) return false;
  order_.push_back(key);
  if (order_.size() > capacity_) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::size_t TokenReplayMemory::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::uint64_t TokenReplayKey(std::string_view token) {
  std::uint64_t key = 0;
  std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return key;
  std::string_view hex = token.substr(dot + 1, 16);
  for (char c : hex) key = key << 4 | static_cast<std::uint64_t>(HexValue(c) & 0xF);
  return key;
}

grpc::Status PinAuthenticator::GetMetadata(grpc::string_ref, grpc::string_ref,
                                           const grpc::AuthContext&,
                                           std::multimap<std::string, std::string>* metadata) {
  metadata->emplace(kAuthMetadataKey, MakePinToken(pin_, kCallTokenMinSalt, kCallTokenSaltBound));
  return grpc::Status::OK;
}

grpc::Status PinAuthenticator::Process(const InputMetadata& auth_metadata,
                                       grpc::AuthContext* context, OutputMetadata*,
                                       OutputMetadata*) {
  if (policy_.is_pinned && context) {
    auto client = PeerFingerprint(*context);
    if (client && policy_.is_pinned(*client)) return grpc::Status::OK;
  }
  // Equal keys keep their arrival order; lower_bound gives the first of them (find may not).
  auto it = auth_metadata.lower_bound(kAuthMetadataKey);
  const bool has_token = it != auth_metadata.end() && it->first == kAuthMetadataKey;
  // Neither pinned nor a token: only pairing calls pass (and the sync service's handlers check
  // again, CallAdmission, should the path not be given here). A processor without a policy
  // keeps the old rule: a token or nothing.
  if (!has_token && policy_.is_pinned) {
    auto path = auth_metadata.find(":path");
    if (path == auth_metadata.end() || std::string_view(path->second.data(), path->second.size())
                                           .starts_with(kPairingPathPrefix)) {
      return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kUnmatchedPeerMessage);
  }
  if (has_token) {
    std::string_view token(it->second.data(), it->second.size());
    if (policy_.allow_unverified && !policy_.allow_unverified()) {
      if (policy_.unverified_refused && VerifyPinToken(pin_, token)) policy_.unverified_refused();
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kUnmatchedPeerMessage);
    }
    // Only tokens made from our PIN are remembered, so a peer without it cannot fill the
    // memory, and nobody can push a real token out of it without making new real ones.
    if (VerifyPinToken(pin_, token) && seen_.Insert(TokenReplayKey(token))) {
      return grpc::Status::OK;
    }
  }
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kUnmatchedPeerMessage);
}

CallTrust CallAdmission(
    const grpc::ServerContextBase& context,
    const std::function<std::optional<std::uint64_t>(const Fingerprint&)>& pinned_peer_of,
    std::uint64_t* pinned_peer) {
  if (auto auth = context.auth_context()) {
    if (auto client = PeerFingerprint(*auth)) {
      if (auto peer = pinned_peer_of(*client)) {
        if (pinned_peer) *pinned_peer = *peer;
        return CallTrust::kPinned;
      }
    }
  }
  // The processor refused every call whose token it did not accept.
  const auto& metadata = context.client_metadata();
  return metadata.find(kAuthMetadataKey) != metadata.end() ? CallTrust::kPinToken
                                                           : CallTrust::kNone;
}

}  // namespace zelko
