/*
 * Makes real gRPC calls over TLS on loopback to check which certificate a server presents and
 * which key each end learns about the other. The fixture generates three identities and loads the
 * shared pair once for the suite. A typical test starts a server with chosen credentials on a free
 * port, opens a channel with chosen client credentials and sends a query. The service records the
 * client key it saw, and the query helper returns the server key seen on the same call, so one
 * call shows both directions. Keys are compared as hex text, where "none" means that no key was
 * seen.
 */
#include "trust/trusted_credentials.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clipboardsync.grpc.pb.h"
#include "sync/tls_material.h"

namespace zelko {
namespace {

// QueryInfo alone, recording which client key each call came with.
class RecordingService final : public clipboardsync::ClipboardSyncService::Service {
 public:
  // Runs on a gRPC server thread while the test thread reads the counters, so the shared fields
  // are written under the lock. The key comes from this call's own context and needs no lock. The
  // reply stays empty because the tests look only at the status and the keys.
  grpc::Status QueryInfo(grpc::ServerContext* context, const clipboardsync::QueryInfoRequest*,
                         clipboardsync::QueryInfoReply*) override {
    auto client = PeerFingerprint(*context->auth_context());
    std::lock_guard lock(mutex_);
    ++calls_;
    last_client_ = client;
    return grpc::Status::OK;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<Fingerprint> last_client() const {
    std::lock_guard lock(mutex_);
    return last_client_;
  }

 private:
  mutable std::mutex mutex_;
  int calls_ = 0;
  std::optional<Fingerprint> last_client_;
};

// Port 0 lets the system pick a free port, and gRPC stores the chosen one in port_ during
// BuildAndStart, so check running() before using target(). service_ is declared before server_ and
// is therefore destroyed after it, which matters because the server keeps only a raw pointer to
// the service.
class TestServer {
 public:
  explicit TestServer(const std::shared_ptr<grpc::ServerCredentials>& credentials) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~TestServer() {
    // BuildAndStart returns null when the server cannot start, so a failed start must still
    // destruct without a crash.
    if (server_) server_->Shutdown();
  }
  bool running() const { return server_ && port_ > 0; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  const RecordingService& service() const { return service_; }

 private:
  RecordingService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Fingerprints compare as hex, so a failure prints something readable.
std::string Hex(const std::optional<Fingerprint>& fingerprint) {
  return fingerprint ? FingerprintHex(*fingerprint) : "none";
}

struct CallResult {
  grpc::Status status;
  std::optional<Fingerprint> server_key;  // what the client saw on this call's connection
};

// Sends one blocking call and returns its status with the server key the client saw, so a test can
// judge a refused call and an accepted one through the same result.
CallResult Query(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = clipboardsync::ClipboardSyncService::NewStub(channel);
  grpc::ClientContext context;
  // A guard against a hang, not a measure: every call here ends within a second.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  clipboardsync::QueryInfoRequest request;
  clipboardsync::QueryInfoReply reply;
  CallResult result;
  result.status = stub->QueryInfo(&context, request, &reply);
  // The context belongs to a connection only once the call has run, so this has to follow
  // QueryInfo. Without a key the field stays empty and Hex gives "none".
  if (auto auth = context.auth_context()) result.server_key = PeerFingerprint(*auth);
  return result;
}

class TrustedCredentialsTest : public ::testing::Test {
 protected:
  // Each static points to an optional: a failed Generate leaves an allocated but empty optional,
  // not a null pointer. SetUp therefore tests *server_, and the tests reach the identity itself
  // with **server_.
  static void SetUpTestSuite() {
    server_ = new auto(Identity::Generate());
    client_ = new auto(Identity::Generate());
    stranger_ = new auto(Identity::Generate());
    // If the material cannot be loaded, shared_pair_ stays null and SetUp stops each test before
    // anything dereferences it.
    if (auto tls = LoadServerTlsMaterial()) {
      shared_pair_ = new SharedTlsPair{tls->server_key, tls->server_chain};
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    delete client_;
    delete stranger_;
    delete shared_pair_;
  }
  void SetUp() override {
    ASSERT_TRUE(*server_ && *client_ && *stranger_);
    ASSERT_TRUE(shared_pair_);
    // Has to come after the check above, since it reads through shared_pair_. It gives the key
    // that an older client is expected to see.
    shared_key_ = FingerprintOfPem(shared_pair_->certificate_chain_pem);
    ASSERT_TRUE(shared_key_);
  }

  // A Zelko server: its own identity and, for older clients, the shared pair.
  static std::shared_ptr<grpc::ServerCredentials> ServerCredentials(const Identity& own) {
    return MakePeerServerCredentials(own, *shared_pair_);
  }
  // A client of today's protocol: the shared root and name, no client certificate.
  static std::shared_ptr<grpc::Channel> OlderClientChannel(const std::string& target) {
    auto tls = LoadClientTlsMaterial();
    EXPECT_TRUE(tls);
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = tls->ca;
    grpc::ChannelArguments args;
    // The target is a loopback address, which is not the name the client should verify. The
    // override makes it both ask for and check tls->server_name.
    args.SetSslTargetNameOverride(tls->server_name);
    return grpc::CreateCustomChannel(target, grpc::SslCredentials(options), args);
  }

  static inline std::optional<Identity>* server_ = nullptr;
  static inline std::optional<Identity>* client_ = nullptr;
  static inline std::optional<Identity>* stranger_ = nullptr;
  static inline SharedTlsPair* shared_pair_ = nullptr;
  std::optional<Fingerprint> shared_key_;
};

// The client's view comes from its own call and the server's view from the recording service, so
// mixed-up keys would fail here even though the call itself succeeds.
TEST_F(TrustedCredentialsTest, PinnedClientReachesItsPeerAndEachSeesTheOthersKey) {
  TestServer server(ServerCredentials(**server_));
  ASSERT_TRUE(server.running());
  auto channel = PeerChannel(server.target(),
                             MakePinnedChannelCredentials(**client_, (*server_)->fingerprint()));
  // Twice: the second call reuses the connection and still carries both keys.
  for (int call = 1; call <= 2; ++call) {
    auto result = Query(channel);
    ASSERT_TRUE(result.status.ok()) << result.status.error_message();
    EXPECT_EQ(Hex(result.server_key), Hex((*server_)->fingerprint()));
    EXPECT_EQ(Hex(server.service().last_client()), Hex((*client_)->fingerprint()));
    EXPECT_EQ(server.service().calls(), call);
  }
}

// Both servers start normally, but neither holds the pinned key: the pin is the fingerprint of
// server_, while the first case runs as stranger_ and the second has only the shared pair.
TEST_F(TrustedCredentialsTest, PinnedClientRefusesAServerWithAnotherKey) {
  grpc::SslServerCredentialsOptions older(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  older.pem_key_cert_pairs.push_back(
      {shared_pair_->private_key_pem, shared_pair_->certificate_chain_pem});
  struct Case {
    const char* name;
    std::shared_ptr<grpc::ServerCredentials> credentials;
  } cases[] = {
      {"another install", ServerCredentials(**stranger_)},
      {"an older peer with the shared certificate alone", grpc::SslServerCredentials(older)},
  };
  for (const auto& c : cases) {
    TestServer server(c.credentials);
    ASSERT_TRUE(server.running()) << c.name;
    auto result = Query(PeerChannel(
        server.target(), MakePinnedChannelCredentials(**client_, (*server_)->fingerprint())));
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNAVAILABLE)
        << c.name << ": " << result.status.error_message();
    // Refused by the pin, not by some other fault of the handshake.
    EXPECT_NE(result.status.error_message().find(kPinMismatchMessage), std::string::npos)
        << c.name << ": " << result.status.error_message();
    // The handshake ends before any request is sent, so the service must not have counted a call.
    EXPECT_EQ(server.service().calls(), 0) << c.name;
  }
}

TEST_F(TrustedCredentialsTest, OlderClientGetsTheSharedCertificateAndShowsNoKey) {
  TestServer server(ServerCredentials(**server_));
  ASSERT_TRUE(server.running());
  // The client checks the chain against the shared root and the shared name, so success
  // alone shows the shared certificate was served.
  auto result = Query(OlderClientChannel(server.target()));
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_EQ(Hex(result.server_key), Hex(shared_key_));
  // The count tells a call that arrived without a client certificate from one that never arrived,
  // since last_client() is empty in both cases.
  EXPECT_EQ(server.service().calls(), 1);
  EXPECT_EQ(Hex(server.service().last_client()), "none");
}

// Pairing credentials are given no expected key, so the peer and the stranger are both accepted.
// The caller finds out whom it reached only from the key reported with the call.
TEST_F(TrustedCredentialsTest, PairingClientLearnsTheKeyItWasShown) {
  struct Case {
    const char* name;
    const Identity& server;
  } cases[] = {{"the peer", **server_}, {"a stranger", **stranger_}};
  for (const auto& c : cases) {
    TestServer server(ServerCredentials(c.server));
    ASSERT_TRUE(server.running());
    auto result = Query(PeerChannel(server.target(), MakePairingChannelCredentials(**client_)));
    ASSERT_TRUE(result.status.ok()) << c.name << ": " << result.status.error_message();
    EXPECT_EQ(Hex(result.server_key), Hex(c.server.fingerprint())) << c.name;
    EXPECT_EQ(Hex(server.service().last_client()), Hex((*client_)->fingerprint())) << c.name;
  }
}

// The certificate a server presents, by the name a client asks for: its own only for the Zelko
// name; the shared one, which older clients verify, for every other name.
TEST_F(TrustedCredentialsTest, ServerChoosesItsCertificateByTheRequestedName) {
  auto client_tls = LoadClientTlsMaterial();
  ASSERT_TRUE(client_tls);
  // Pairing credentials accept either certificate, so a wrong choice shows up as a different key
  // and not as a failed call. The last two rows leave out the shared pair: the server then
  // presents its own certificate even for names that would otherwise get the shared one.
  struct Case {
    const char* name;
    bool with_shared;
    std::optional<std::string> sni;  // nullopt: no override, so gRPC sends the address itself
    bool expect_own;
  } cases[] = {
      {"Zelko name", true, kPeerTlsName, true},
      {"the shared name", true, client_tls->server_name, false},
      {"an unknown name", true, "printer.example", false},
      {"the address", true, std::nullopt, false},
      {"the address, no shared pair", false, std::nullopt, true},
      {"an unknown name, no shared pair", false, "printer.example", true},
  };
  for (const auto& c : cases) {
    TestServer server(MakePeerServerCredentials(
        **server_, c.with_shared ? std::optional(*shared_pair_) : std::nullopt));
    ASSERT_TRUE(server.running()) << c.name;
    grpc::ChannelArguments args;
    // The channel is built directly, not through PeerChannel, so that the row alone decides which
    // name is asked for.
    if (c.sni) args.SetSslTargetNameOverride(*c.sni);
    auto result = Query(
        grpc::CreateCustomChannel(server.target(), MakePairingChannelCredentials(**client_), args));
    ASSERT_TRUE(result.status.ok()) << c.name << ": " << result.status.error_message();
    EXPECT_EQ(Hex(result.server_key), Hex(c.expect_own ? (*server_)->fingerprint() : *shared_key_))
        << c.name;
  }
}

// A pair with one half missing gives null credentials; the server does not quietly fall back to
// its own certificate. Each call leaves out a different half, so both are covered.
TEST_F(TrustedCredentialsTest, IncompleteSharedPairIsRefused) {
  EXPECT_FALSE(MakePeerServerCredentials(**server_, SharedTlsPair{"", "cert"}));
  EXPECT_FALSE(MakePeerServerCredentials(**server_, SharedTlsPair{"key", ""}));
}

}  // namespace
}  // namespace zelko
