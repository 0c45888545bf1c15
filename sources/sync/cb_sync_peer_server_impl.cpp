#include "sync/cb_sync_peer_server_impl.h"

#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <chrono>

#include "clipboard/access_key_registry.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/time_util.h"
#include "sync/access_data_reply.h"
#include "sync/cb_event_stream_writer.h"
#include "sync/clipboard_sync_manager.h"
#include "sync/latest_copy.h"
#include "sync/pin_authenticator.h"
#include "sync/self_description.h"
#include "sync/tls_material.h"
#include "sync/wire_mapping.h"
#include "trust/trusted_credentials.h"

namespace zelko {

namespace {

constexpr auto kShutdownGrace = std::chrono::milliseconds(1500);

// A raw method's request, parsed as the generated handler would (the transport bounds its
// size); a copy of a byte buffer only references its slices.
template <typename Message>
grpc::Status ParseRequest(const grpc::ByteBuffer& raw, Message& message) {
  grpc::ByteBuffer buffer(raw);
  return grpc::GenericDeserialize<grpc::ProtoBufferReader, Message>(&buffer, &message);
}

}  // namespace

// One AccessData call. The read completes on the provider's thread, possibly never (a stuck
// pool, a provider that does not answer): so a cancellation (the peer left, or the server's
// shutdown deadline passed) finishes the call at once, and whichever of the two comes first
// finishes it; the later one is dropped. Without that, shutdown would wait for ever for a call
// nobody finishes.
class AccessDataReactor final : public grpc::ServerUnaryReactor {
 public:
  AccessDataReactor(CBSyncPeerServerImpl& server, grpc::ByteBuffer* reply)
      : server_(server), state_(std::make_shared<State>()), reply_(reply) {
    server_.access_data_in_flight_.fetch_add(1);
  }

  // Finishes with `status` unless the call was finished already.
  void FinishOnce(const grpc::Status& status) {
    if (!state_->finished.exchange(true)) Finish(status);
  }

  void Read(DataProvider& provider, std::int64_t offset, std::int64_t length) {
    // The completion holds the shared state, not the reactor: it may run after OnDone.
    provider.AsyncReadData(offset, length,
                           [this, state = state_](int status, std::optional<Bytes> data) {
                             if (state->finished.exchange(true))
                               return;  // cancelled meanwhile: dropped
                             // Claimed before Finish, so the reactor and the reply are still alive.
                             if (status != kReadOk) {
                               Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Read failed"));
                               return;
                             }
                             *reply_ = AccessDataReplyBuffer(data ? std::move(*data) : Bytes{});
                             Finish(grpc::Status::OK);
                           });
  }

  void OnCancel() override { FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled")); }

  void OnDone() override {
    server_.access_data_in_flight_.fetch_sub(1);
    delete this;
  }

 private:
  struct State {
    std::atomic<bool> finished{false};
  };
  CBSyncPeerServerImpl& server_;
  const std::shared_ptr<State> state_;
  grpc::ByteBuffer* const reply_;
};

std::string PeerAddressFromPeerString(std::string_view peer) {
  std::string decoded;
  decoded.reserve(peer.size());
  for (std::size_t i = 0; i < peer.size(); ++i) {
    const int hi = i + 2 < peer.size() && peer[i] == '%' ? HexValue(peer[i + 1]) : -1;
    const int lo = hi >= 0 ? HexValue(peer[i + 2]) : -1;
    if (lo >= 0) {
      decoded.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      decoded.push_back(peer[i]);
    }
  }
  auto first = decoded.find(':');
  auto last = decoded.rfind(':');
  if (first == std::string::npos || first == last) return {};
  return decoded.substr(first + 1, last - first - 1);
}

CBSyncPeerServerImpl::CBSyncPeerServerImpl(ClipboardSyncManager& manager, std::string pin,
                                           ServerTrust trust, std::uint16_t port,
                                           std::string listen_address)
    : manager_(manager),
      pin_(std::move(pin)),
      trust_(std::move(trust)),
      port_(port),
      listen_address_(std::move(listen_address)) {}

CBSyncPeerServerImpl::~CBSyncPeerServerImpl() { StopServer(); }

bool CBSyncPeerServerImpl::StartServer() {
  grpc::EnableDefaultHealthCheckService(true);
  std::string address = fmt::format("{}:{}", listen_address_, port_);
  // The shared certificate serves older peers only; without it paired computers still link.
  std::optional<SharedTlsPair> shared;
  if (auto tls = LoadServerTlsMaterial()) {
    shared = SharedTlsPair{tls->server_key, tls->server_chain};
  }
  auto credentials = MakePeerServerCredentials(trust_.identity, shared);
  if (!credentials) {
    LOG_ERROR("ServerBuilder::BuildAndStart failed!");
    return false;
  }
  CallerPolicy policy;
  policy.is_pinned = [pins = trust_.pins](const Fingerprint& client) {
    return pins->PeerOf(client).has_value();
  };
  policy.allow_unverified = trust_.allow_unverified;
  policy.unverified_refused = trust_.unverified_refused;
  authenticator_ = std::make_shared<PinAuthenticator>(pin_, kRememberedTokens, std::move(policy));
  credentials->SetAuthMetadataProcessor(authenticator_);
  pairing_ =
      std::make_unique<PairingServiceImpl>(trust_.identity, manager_.GetSelfPeerId(), trust_.w,
                                           *trust_.pins, *trust_.guesses, trust_.on_paired);

  int selected_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, credentials, &selected_port);
  builder.RegisterService(this);
  builder.RegisterService(pairing_.get());
  builder.AddChannelArgument("grpc.keepalive_time_ms", 6000);
  builder.AddChannelArgument("grpc.keepalive_timeout_ms",
                             static_cast<int>(manager_.environment().keepalive_timeout.count()));
  builder.AddChannelArgument("grpc.keepalive_permit_without_calls", 1);
  // Peers ping every 4 s whether or not data flows; so does this side.
  builder.AddChannelArgument("grpc.http2.min_ping_interval_without_data_ms", 0);
  builder.AddChannelArgument("grpc.http2.max_pings_without_data", 0);
  // Two servers on one port would split the calls between them; a taken port must fail.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreamsPerConnection);
  grpc::ResourceQuota quota("zelko-sync-server");
  quota.Resize(kServerMemoryQuotaBytes);
  quota.SetMaxThreads(kServerMaxThreads);
  builder.SetResourceQuota(quota);
  server_ = builder.BuildAndStart();
  if (!server_ || selected_port == 0) {
    server_.reset();
    LOG_ERROR("ServerBuilder::BuildAndStart failed!");
    return false;
  }
  port_ = static_cast<std::uint16_t>(selected_port);
  LOG_INFO("gRPC server listening on {}", fmt::format("{}:{}", listen_address_, port_));
  return true;
}

void CBSyncPeerServerImpl::StopServer() {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server_->Wait();
  LOG_WARN("gRPC server exit");
  server_.reset();
}

grpc::ServerUnaryReactor* CBSyncPeerServerImpl::QueryInfo(grpc::CallbackServerContext* context,
                                                          const clipboardsync::QueryInfoRequest*,
                                                          clipboardsync::QueryInfoReply* reply) {
  if (Admission(*context) == CallTrust::kNone) {
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kUnmatchedPeerMessage));
    return reactor;
  }
  *reply->mutable_peer_info() = BuildSelfDescription(manager_, port_, SelfDescriptionForm::kFull);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* CBSyncPeerServerImpl::Ping(grpc::CallbackServerContext* context,
                                                     const clipboardsync::PingRequest* request,
                                                     clipboardsync::PingReply* reply) {
  if (Admission(*context) == CallTrust::kNone) {
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kUnmatchedPeerMessage));
    return reactor;
  }
  std::int64_t now = NowUnixSeconds();
  LOG_INFO("CBSyncPeerServerImpl: recv ping at {}, now is {}", request->timestamp(), now);
  reply->set_timestamp(now);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* CBSyncPeerServerImpl::SyncClipboard(
    grpc::CallbackServerContext* context, const grpc::ByteBuffer* raw_request) {
  auto* writer = new CbEventStreamWriter(manager_, *this, context);
  std::uint64_t pinned_peer = 0;
  const CallTrust trust = Admission(*context, &pinned_peer);
  if (trust == CallTrust::kNone) {
    writer->FinishOnce(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kUnmatchedPeerMessage));
    return writer;
  }
  clipboardsync::ClipboardSyncRequest request;
  if (grpc::Status parsed = ParseRequest(*raw_request, request); !parsed.ok()) {
    writer->FinishOnce(parsed);
    return writer;
  }
  if (!request.has_peer_info()) {
    LOG_WARN("SyncClipboard: no peer info!");
    writer->FinishOnce(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "No peer info"));
    return writer;
  }
  const PeerDescription peer = PeerDescriptionFromWire(request.peer_info());
  if (peer.peer_id == 0) {
    LOG_WARN("SyncClipboard: no peer id!");
    writer->FinishOnce(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "No peer id"));
    return writer;
  }
  // A paired computer subscribes under the id it paired with.
  if (trust == CallTrust::kPinned && peer.peer_id != pinned_peer) {
    LOG_WARN("SyncClipboard: paired peer {:x} subscribed as {:x}, refused", pinned_peer,
             peer.peer_id);
    writer->FinishOnce(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kUnmatchedPeerMessage));
    return writer;
  }
  if (peer.capabilities == 0) {
    LOG_WARN("SyncClipboard: no capabilities!");
    writer->FinishOnce(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "No capabilities"));
    return writer;
  }
  // Before anything is recorded for the peer: a refused subscriber leaves no statistics and
  // gets no client.
  if (!AdmitStream(peer.peer_id, writer)) {
    LOG_WARN("SyncClipboard: too many peers, refused {:x}", peer.peer_id);
    writer->FinishOnce(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyPeersMessage));
    return writer;
  }
  std::string address = PeerAddressFromPeerString(context->peer());
  manager_.UpdatePeerStats(peer.peer_id, address, &peer);
  manager_.SetPeerVerified(peer.peer_id, trust == CallTrust::kPinned);
  if (!writer->Initialize(peer.peer_id, peer.capabilities)) {
    LOG_WARN("SyncClipboard: initialize stream writer failed!");
    writer->FinishOnce(grpc::Status(grpc::StatusCode::INTERNAL, "Failed to watch clipboard"));
    return writer;
  }
  // A peer linking again says what it has seen; the copy it missed meanwhile goes first.
  std::optional<SeenByPeer> seen;
  const auto& metadata = context->client_metadata();
  if (auto it = metadata.find(kSeenMetadataKey); it != metadata.end()) {
    seen = ParseSeen(std::string_view(it->second.data(), it->second.size()));
  }
  if (auto missed =
          manager_.latest_copy().StreamStarted(peer.peer_id, manager_.GetSelfPeerId(), seen)) {
    LOG_INFO("SyncClipboard: peer {:x} links again and gets the copy it missed", peer.peer_id);
    writer->WriteFirst(*missed);
  }
  manager_.NotifyNewPeerFound(peer.peer_id, address, static_cast<int>(peer.port),
                              PeerSource::kSubscriber);
  return writer;
}

CallTrust CBSyncPeerServerImpl::Admission(const grpc::CallbackServerContext& context,
                                          std::uint64_t* pinned_peer) const {
  return CallAdmission(
      context, [pins = trust_.pins](const Fingerprint& client) { return pins->PeerOf(client); },
      pinned_peer);
}

bool CBSyncPeerServerImpl::AdmitStream(std::uint64_t peer_id, CbEventStreamWriter* writer) {
  std::lock_guard lock(streams_mutex_);
  auto it = stream_by_peer_.find(peer_id);
  if (it == stream_by_peer_.end() &&
      (stream_by_peer_.size() >= kMaxSubscribers || live_streams_.size() >= kMaxLiveStreams)) {
    return false;
  }
  if (it != stream_by_peer_.end()) {
    // A peer has one subscription: a reconnecting peer's new stream replaces the one it may
    // not have seen end. Under the table's lock, so the older writer cannot reach OnDone (and
    // be deleted) meanwhile; finishing never runs its reactions inline.
    it->second->FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"));
    it->second = writer;
  } else {
    stream_by_peer_.emplace(peer_id, writer);
  }
  live_streams_.insert(writer);
  return true;
}

void CBSyncPeerServerImpl::ReleaseStream(std::uint64_t peer_id, CbEventStreamWriter* writer) {
  std::lock_guard lock(streams_mutex_);
  if (live_streams_.erase(writer) == 0) return;
  auto it = stream_by_peer_.find(peer_id);
  if (it != stream_by_peer_.end() && it->second == writer) stream_by_peer_.erase(it);
}

std::size_t CBSyncPeerServerImpl::open_streams() const {
  std::lock_guard lock(streams_mutex_);
  return stream_by_peer_.size();
}

grpc::ServerUnaryReactor* CBSyncPeerServerImpl::AccessData(grpc::CallbackServerContext* context,
                                                           const grpc::ByteBuffer* raw_request,
                                                           grpc::ByteBuffer* reply) {
  auto* reactor = new AccessDataReactor(*this, reply);
  if (Admission(*context) == CallTrust::kNone) {
    reactor->FinishOnce(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, kUnmatchedPeerMessage));
    return reactor;
  }
  clipboardsync::AccessDataRequest request;
  if (grpc::Status parsed = ParseRequest(*raw_request, request); !parsed.ok()) {
    reactor->FinishOnce(parsed);
    return reactor;
  }
  if (access_data_in_flight_.load() > kMaxAccessDataInFlight) {
    reactor->FinishOnce(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManyReadsMessage));
    return reactor;
  }
  if (request.access_key().empty()) {
    reactor->FinishOnce(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Access key is required"));
    return reactor;
  }
  auto provider = manager_.environment().access_keys->Lookup(request.access_key());
  if (!provider) {
    reactor->FinishOnce(grpc::Status(grpc::StatusCode::NOT_FOUND, "Reader not found"));
    return reactor;
  }
  // The range comes from a peer: an offset before the start (other than -1, "from the
  // start") or a negative length is a failed read, and no reply may exceed what the peer
  // can receive.
  std::int64_t offset = request.offset();
  std::int64_t length = request.length();
  if (offset < -1 || length < 0) {
    reactor->FinishOnce(grpc::Status(grpc::StatusCode::INTERNAL, "Read failed"));
    return reactor;
  }
  reactor->Read(*provider, offset, std::min(length, kMaxAccessDataReplyBytes));
  return reactor;
}

}  // namespace zelko
