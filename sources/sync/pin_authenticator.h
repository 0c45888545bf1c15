#pragma once

#include <grpcpp/security/auth_metadata_processor.h>
#include <grpcpp/security/credentials.h>

#include <string>

namespace zelko {

inline constexpr char kAuthMetadataKey[] = "x-auth";
inline constexpr char kUnmatchedPeerMessage[] = "Unmatched peer";

// The PIN proof of every call. As a call credential it adds a fresh "x-auth" token to each
// outgoing call; as a metadata processor it refuses, before any handler runs, every incoming
// call whose first "x-auth" entry is missing or was not made from this PIN.
class PinAuthenticator final : public grpc::MetadataCredentialsPlugin,
                               public grpc::AuthMetadataProcessor {
 public:
  explicit PinAuthenticator(std::string pin) : pin_(std::move(pin)) {}

  bool IsBlocking() const override { return false; }

  // Client role.
  const char* GetType() const override { return ""; }
  grpc::Status GetMetadata(grpc::string_ref service_url, grpc::string_ref method_name,
                           const grpc::AuthContext& channel_auth_context,
                           std::multimap<std::string, std::string>* metadata) override;

  // Server role.
  grpc::Status Process(const InputMetadata& auth_metadata, grpc::AuthContext* context,
                       OutputMetadata* consumed_auth_metadata,
                       OutputMetadata* response_metadata) override;

 private:
  const std::string pin_;
};

}  // namespace zelko
