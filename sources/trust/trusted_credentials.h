#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/auth_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>
#include <optional>
#include <string>

#include "trust/identity.h"

namespace zelko {

// The certificate every older install shares, and its key (never logged).
struct SharedTlsPair {
  std::string private_key_pem;
  std::string certificate_chain_pem;
};

// The server's credentials for both kinds of client. The TLS stack chooses the certificate by
// the name the client asks for (SNI): kPeerTlsName gets `own`; any other name, or none, gets
// `shared`, which older clients check against the shared root. Without `shared` every client
// gets `own`. A client certificate is asked for but checked against no root (older clients
// have none); what the server trusts is the fingerprint, from PeerFingerprint. Nullptr (logged)
// when the shared pair is incomplete.
std::shared_ptr<grpc::ServerCredentials> MakePeerServerCredentials(
    const Identity& own, const std::optional<SharedTlsPair>& shared);

// Part of a pinned call's error message when the server's key was not the pinned one (an
// address now held by another computer, or a peer that made a new identity); a peer that
// cannot be reached shows other words.
inline constexpr char kPinMismatchMessage[] = "server key does not match the pin";

// A client for a paired peer: presents `own` and accepts the server only when its public key's
// fingerprint is `pinned` (no root, no name check); any other key fails the handshake, so the
// call ends with UNAVAILABLE. Use with PeerChannel, which asks for kPeerTlsName.
std::shared_ptr<grpc::ChannelCredentials> MakePinnedChannelCredentials(const Identity& own,
                                                                       const Fingerprint& pinned);

// A client for pairing, before any pin: presents `own` and accepts any server certificate.
// What the server showed is learnt after a call with PeerFingerprint(*context.auth_context());
// the pairing exchange must then confirm that fingerprint, since nothing else here proves who
// answered.
std::shared_ptr<grpc::ChannelCredentials> MakePairingChannelCredentials(const Identity& own);

// A channel to `target` ("host:port") that asks for kPeerTlsName by SNI, as the pinned and
// pairing credentials need. `args` may carry the caller's own settings.
std::shared_ptr<grpc::Channel> PeerChannel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials,
    grpc::ChannelArguments args = {});

// The fingerprint of the certificate the other end presented on a call's connection: on the
// server, the client's (nullopt when it sent none, as older clients do); on the client, the
// server's. Nullopt too when the connection is not TLS or the certificate does not parse.
std::optional<Fingerprint> PeerFingerprint(const grpc::AuthContext& context);

}  // namespace zelko
