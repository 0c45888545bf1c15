#include "trust/trusted_credentials.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <functional>
#include <vector>

#include "common/logging.h"

namespace zelko {

namespace {

using grpc::experimental::CertificateVerifier;
using grpc::experimental::ExternalCertificateVerifier;
using grpc::experimental::IdentityKeyCertPair;
using grpc::experimental::StaticDataCertificateProvider;
using grpc::experimental::TlsChannelCredentialsOptions;
using grpc::experimental::TlsCustomVerificationCheckRequest;

std::optional<Fingerprint> FingerprintOfRef(const grpc::string_ref& pem) {
  return FingerprintOfPem(std::string_view(pem.data(), pem.size()));
}

// Runs after the handshake, on gRPC's thread; hashing one certificate does not block.
class PinnedServerVerifier final : public ExternalCertificateVerifier {
 public:
  explicit PinnedServerVerifier(const Fingerprint& pinned) : pinned_(pinned) {}

  bool Verify(TlsCustomVerificationCheckRequest* request, std::function<void(grpc::Status)>,
              grpc::Status* sync_status) override {
    auto seen = FingerprintOfRef(request->peer_cert());
    if (seen && *seen == pinned_) {
      *sync_status = grpc::Status::OK;
    } else {
      // Any host that answers on the peer's address can bring this about: debug level.
      LOG_DEBUG("Trust: the server's key is not the pinned one");
      *sync_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kPinMismatchMessage);
    }
    return true;
  }
  void Cancel(TlsCustomVerificationCheckRequest*) override {}

 private:
  const Fingerprint pinned_;
};

// Pairing trusts whoever answers until the pairing exchange has checked the fingerprint; a
// connection without a certificate is still refused, since there would be nothing to check.
class AnyServerVerifier final : public ExternalCertificateVerifier {
 public:
  bool Verify(TlsCustomVerificationCheckRequest* request, std::function<void(grpc::Status)>,
              grpc::Status* sync_status) override {
    *sync_status = FingerprintOfRef(request->peer_cert())
                       ? grpc::Status::OK
                       : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no server certificate");
    return true;
  }
  void Cancel(TlsCustomVerificationCheckRequest*) override {}
};

std::shared_ptr<grpc::ChannelCredentials> ClientCredentials(
    const Identity& own, std::shared_ptr<CertificateVerifier> verifier) {
  // The own certificate also stands as the root. No chain is checked against it (server
  // certificates are not verified), but without a root gRPC loads its default store, and the
  // Windows build looks for that at the build machine's /usr/share/grpc/roots.pem, a path only
  // Wine's drive Z: supplies.
  auto provider = std::make_shared<StaticDataCertificateProvider>(
      own.certificate_pem(),
      std::vector<IdentityKeyCertPair>{{own.private_key_pem(), own.certificate_pem()}});
  TlsChannelCredentialsOptions options;
  options.set_certificate_provider(std::move(provider));
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  options.set_verify_server_certs(false);
  // Every call goes to the one name of the handshake; the verifier is the only judge.
  options.set_check_call_host(false);
  options.set_certificate_verifier(std::move(verifier));
  return grpc::experimental::TlsCredentials(options);
}

}  // namespace

std::shared_ptr<grpc::ServerCredentials> MakePeerServerCredentials(
    const Identity& own, const std::optional<SharedTlsPair>& shared) {
  // gRPC's TLS server starts each handshake with the first pair and switches to another only
  // when the client's SNI matches one of that pair's names, so the shared pair goes first.
  std::vector<IdentityKeyCertPair> pairs;
  if (shared) {
    if (shared->private_key_pem.empty() || shared->certificate_chain_pem.empty()) {
      LOG_ERROR("Trust: the shared TLS key or certificate is empty");
      return nullptr;
    }
    pairs.push_back({shared->private_key_pem, shared->certificate_chain_pem});
  }
  pairs.push_back({own.private_key_pem(), own.certificate_pem()});
  grpc::experimental::TlsServerCredentialsOptions options(
      std::make_shared<StaticDataCertificateProvider>(pairs));
  options.watch_identity_key_cert_pairs();
  options.set_cert_request_type(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
  // Without a verifier the server would check client certificates against a root.
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::experimental::TlsServerCredentials(options);
}

std::shared_ptr<grpc::ChannelCredentials> MakePinnedChannelCredentials(const Identity& own,
                                                                       const Fingerprint& pinned) {
  return ClientCredentials(own, ExternalCertificateVerifier::Create<PinnedServerVerifier>(pinned));
}

std::shared_ptr<grpc::ChannelCredentials> MakePairingChannelCredentials(const Identity& own) {
  return ClientCredentials(own, ExternalCertificateVerifier::Create<AnyServerVerifier>());
}

std::shared_ptr<grpc::Channel> PeerChannel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials,
    grpc::ChannelArguments args) {
  args.SetSslTargetNameOverride(kPeerTlsName);
  return grpc::CreateCustomChannel(target, credentials, args);
}

std::optional<Fingerprint> PeerFingerprint(const grpc::AuthContext& context) {
  auto certificates = context.FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (certificates.empty()) return std::nullopt;
  return FingerprintOfRef(certificates.front());
}

}  // namespace zelko
