#include "sync/pin_authenticator.h"

#include "sync/pin_token.h"

namespace zelko {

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
  if (it != auth_metadata.end() && it->first == kAuthMetadataKey &&
      VerifyPinToken(pin_, std::string_view(it->second.data(), it->second.size()))) {
    return grpc::Status::OK;
  }
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kUnmatchedPeerMessage);
}

}  // namespace zelko
