#include "sync/pin_authenticator.h"

#include "common/text.h"
#include "discovery/pin_token.h"

namespace zelko {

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

grpc::Status PinAuthenticator::Process(const InputMetadata& auth_metadata, grpc::AuthContext*,
                                       OutputMetadata*, OutputMetadata*) {
  // Equal keys keep their arrival order; lower_bound gives the first of them (find may not).
  auto it = auth_metadata.lower_bound(kAuthMetadataKey);
  if (it != auth_metadata.end() && it->first == kAuthMetadataKey) {
    std::string_view token(it->second.data(), it->second.size());
    // Only tokens made from our PIN are remembered, so a peer without it cannot fill the
    // memory, and nobody can push a real token out of it without making new real ones.
    if (VerifyPinToken(pin_, token) && seen_.Insert(TokenReplayKey(token))) {
      return grpc::Status::OK;
    }
  }
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kUnmatchedPeerMessage);
}

}  // namespace zelko
