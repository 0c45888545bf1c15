#pragma once

#include <grpcpp/security/auth_metadata_processor.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_context.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "trust/identity.h"

namespace zelko {

inline constexpr char kAuthMetadataKey[] = "x-auth";
inline constexpr char kUnmatchedPeerMessage[] = "Unmatched peer";

// How many accepted call tokens the server remembers to refuse them when shown again. Our
// clients make a fresh token per call, so only a replay repeats one. The TLS key is shared by
// every install, so a host posing as a server can collect real tokens; remembering them makes
// each such token good for one call instead of for ever. 100,000 covers far more than a day of
// calls between a handful of peers (a 1 GiB paste in 128 KiB ranges is 8,192 calls) and costs
// about 5 MB when full: an 8-byte key in a FIFO and in a hash set per token.
inline constexpr std::size_t kRememberedTokens = 100'000;

// Remembers the last `capacity` tokens seen, by a 64-bit key; O(1) per check.
class TokenReplayMemory {
 public:
  explicit TokenReplayMemory(std::size_t capacity) : capacity_(capacity) {}
  // True the first time `key` is seen (and records it); false when it is remembered.
  bool Insert(std::uint64_t key);
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::uint64_t> order_;  // oldest first
  std::unordered_set<std::uint64_t> keys_;
};

// The key under which an accepted token is remembered: the first 8 bytes of its digest. The
// digest rather than the text, because the hex digits may come in either case. Only for tokens
// that VerifyPinToken accepted.
std::uint64_t TokenReplayKey(std::string_view token);

// Who may call this server besides paired computers. Both are asked at every call, from the
// transport's threads.
struct CallerPolicy {
  // Whether the client certificate with this fingerprint belongs to a paired computer.
  std::function<bool(const Fingerprint&)> is_pinned;
  // Whether computers that cannot verify the PIN (a PIN token per call) may call.
  std::function<bool()> allow_unverified;
  // Told when a caller proved the PIN with a token while such callers may not call.
  std::function<void()> unverified_refused;
};

// What a call was admitted as (see PinAuthenticator::Process and CallAdmission).
enum class CallTrust { kNone, kPinned, kPinToken };

// The PIN proof of older peers' calls. As a call credential it adds a fresh "x-auth" token to
// each outgoing call. As a metadata processor it decides before any handler runs: a call on a
// connection whose client certificate is pinned passes; a call with an "x-auth" token passes
// only while `allow_unverified` says so and when the first token was made from this PIN and
// was not accepted before, and is refused otherwise; a call with neither passes to the
// handlers, where only the pairing service answers it (CallAdmission).
class PinAuthenticator final : public grpc::MetadataCredentialsPlugin,
                               public grpc::AuthMetadataProcessor {
 public:
  explicit PinAuthenticator(std::string pin, std::size_t remembered_tokens = kRememberedTokens,
                            CallerPolicy policy = {})
      : pin_(std::move(pin)), seen_(remembered_tokens), policy_(std::move(policy)) {}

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
  TokenReplayMemory seen_;
  const CallerPolicy policy_;
};

// For the sync service's handlers: what the processor above admitted this call as. Calls that
// are neither pinned nor carry a token (which the processor has checked) get kNone and must be
// refused with UNAUTHENTICATED "Unmatched peer". `pinned_peer` receives the paired peer's id.
CallTrust CallAdmission(
    const grpc::ServerContextBase& context,
    const std::function<std::optional<std::uint64_t>(const Fingerprint&)>& pinned_peer_of,
    std::uint64_t* pinned_peer = nullptr);

}  // namespace zelko
