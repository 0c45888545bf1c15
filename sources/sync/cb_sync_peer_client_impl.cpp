/*
 * Keeps the link to one peer from the client side. CreateChannel comes first: probing and
 * streaming use channel_ unchecked, while AsyncReadData reports a failed read when there is none.
 * A probe asks for the peer's description, opens the event stream if it arrives, and reports the
 * outcome to the manager; when a stream ends, OnStreamEnded decides whether the next probe waits.
 * Completions run later on other threads and hold a shared reference to the client, so it must be
 * owned by a shared_ptr. stream_mutex_ guards reader_ and cancelled_, which settle the race
 * between replacing the client and opening a stream.
 */
#include "sync/cb_sync_peer_client_impl.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include <chrono>

#include "common/logging.h"
#include "sync/access_data_reply.h"
#include "sync/cb_event_stream_reader.h"
#include "sync/channel_reaper.h"
#include "sync/clipboard_sync_manager.h"
#include "sync/pin_authenticator.h"
#include "sync/rpc_tracker.h"
#include "sync/self_description.h"
#include "sync/tls_material.h"
#include "sync/wire_mapping.h"
#include "trust/trusted_credentials.h"

namespace zelko {

namespace {

// The generic stub takes the method's full path. It must name the same service and method as the
// entry in ServiceConfigJson, or the lower receive limit would not apply to these calls.
constexpr char kAccessDataMethod[] = "/clipboardsync.ClipboardSyncService/AccessData";

// Only the event stream gets the raised receive limit; every other reply stays within the
// limit that all peers share.
std::string ServiceConfigJson() {
  // In the format string doubled braces stand for one literal brace, and the single {} takes the
  // limit, 4194304. gRPC applies the smaller of this and the channel's own limit; SyncClipboard is
  // not listed, so it keeps the channel's 64 MiB.
  return fmt::format(R"({{"methodConfig":[{{"name":[)"
                     R"({{"service":"clipboardsync.ClipboardSyncService","method":"QueryInfo"}},)"
                     R"({{"service":"clipboardsync.ClipboardSyncService","method":"AccessData"}},)"
                     R"({{"service":"clipboardsync.ClipboardSyncService","method":"Ping"}}],)"
                     R"("maxResponseMessageBytes":{}}}]}})",
                     kDefaultMaxReceiveBytes);
}

// Everything a callback call points to until it completes. The completion captures the shared_ptr
// to this object, which keeps request, reply and context at fixed addresses for that long.
template <typename Request, typename Reply>
struct UnaryCall {
  explicit UnaryCall(const std::shared_ptr<RpcTracker>& tracker,
                     const std::shared_ptr<grpc::Channel>& channel,
                     std::chrono::milliseconds deadline)
      : context(tracker), stub(clipboardsync::ClipboardSyncService::NewStub(channel)) {
    // An absolute time, so the allowance already runs from construction, not from the start of the
    // call.
    context.set_deadline(std::chrono::system_clock::now() + deadline);
  }
  // Declared first and therefore destroyed last, after the reply, the request and the stub.
  TrackedClientContext context;
  std::unique_ptr<clipboardsync::ClipboardSyncService::Stub> stub;
  Request request;
  Reply reply;
};

}  // namespace

// The tracker and both time limits are copied out of the manager so that a body read never touches
// manager_, which the client may outlive. authenticator_ reads the member trust_, not the
// parameter, which has been moved from by then; this relies on trust_ being declared earlier in
// the class.
CBSyncPeerClientImpl::CBSyncPeerClientImpl(ClipboardSyncManager& manager, std::string pin,
                                           ClientTrust trust, std::uint64_t peer_id,
                                           std::string host, int port, std::uint16_t local_port)
    : manager_(manager),
      tracker_(manager.tracker()),
      call_deadline_(manager.environment().call_deadline),
      keepalive_timeout_(manager.environment().keepalive_timeout),
      peer_id_(peer_id),
      host_(std::move(host)),
      port_(port),
      local_port_(local_port),
      trust_(std::move(trust)),
      authenticator_(trust_.verified() ? nullptr
                                       : std::make_unique<PinAuthenticator>(std::move(pin))) {}

// The last reference may be dropped inside a completion on one of the transport's own threads, so
// the channel is handed over here instead of simply being released.
CBSyncPeerClientImpl::~CBSyncPeerClientImpl() { ReleaseChannelSafely(std::move(channel_)); }

// True means that a channel object exists, not that the peer answers: gRPC connects later, when a
// call needs it. A repeated call keeps the existing channel.
bool CBSyncPeerClientImpl::CreateChannel() {
  if (channel_) return true;
  const std::string target = fmt::format("{}:{}", host_, port_);
  grpc::ChannelArguments args;
  // With the timeout below, a silent link is noticed after about 4 s plus keepalive_timeout_. The
  // server must tolerate pings this frequent, or it may close the connection.
  args.SetInt("grpc.keepalive_time_ms", 4000);
  args.SetInt("grpc.keepalive_timeout_ms", static_cast<int>(keepalive_timeout_.count()));
  args.SetInt("grpc.keepalive_permit_without_calls", 1);
  // An open subscription sends nothing after its request; without this the transport stops
  // pinging after two pings, and a link that dies later goes unnoticed.
  args.SetInt("grpc.http2.max_pings_without_data", 0);
  // A peer that comes back is tried within 30 s, not after the transport's 2 min.
  args.SetInt("grpc.initial_reconnect_backoff_ms", 1000);
  args.SetInt("grpc.max_reconnect_backoff_ms", 30000);
  args.SetMaxReceiveMessageSize(kMaxReceivedEventBytes);
  args.SetServiceConfigJSON(ServiceConfigJson());
  if (trust_.verified()) {
    // No PIN token: the pinned keys prove both ends, and a token would hand whoever answers
    // something to test PINs against.
    channel_ =
        PeerChannel(target, MakePinnedChannelCredentials(*trust_.identity, *trust_.pinned), args);
    return channel_ != nullptr;
  }
  // The authenticator is moved into the credentials below, so it serves one attempt only. The TLS
  // material is loaded before that move, so a failed load leaves it in place for another try.
  if (!authenticator_) return false;
  auto tls = LoadClientTlsMaterial();
  if (!tls) return false;
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = tls->ca;
  auto call_credentials = grpc::MetadataCredentialsFromPlugin(std::move(authenticator_));
  auto credentials =
      grpc::CompositeChannelCredentials(grpc::SslCredentials(options), call_credentials);
  // The peer is dialled by host_, but its certificate is checked against this name instead.
  args.SetSslTargetNameOverride(tls->server_name);
  channel_ = grpc::CreateCustomChannel(target, credentials, args);
  return channel_ != nullptr;
}

// Setting the flag and cancelling happen under one lock: StartEventStream either sees cancelled_
// and opens nothing, or has already stored its reader, which is cancelled here.
void CBSyncPeerClientImpl::Cancel() {
  std::lock_guard lock(stream_mutex_);
  cancelled_ = true;
  // The reader's OnDone never runs inside this cancellation: it clears reader_ under this lock
  // before it goes.
  if (reader_) reader_->Cancel();
}

void CBSyncPeerClientImpl::OnStreamEnded(const CbEventStreamReader* reader, bool settled) {
  {
    std::lock_guard lock(stream_mutex_);
    // Compared, never dereferenced: the late end of an older stream must not clear the pointer to
    // a newer one.
    if (reader_ == reader) reader_ = nullptr;
  }
  if (settled) {
    backoff_ms_ = 0;
    delay_next_probe_ = false;
    return;
  }
  std::int64_t backoff = backoff_ms_.load();
  // Successive unsettled streams give waits of 1000, 2000, 4000, 8000, 16000 and then 30000 ms,
  // where doubling would give 32000.
  backoff_ms_ = backoff == 0 ? kFirstProbeBackoffMs : std::min(backoff * 2, kMaxProbeBackoffMs);
  delay_next_probe_ = true;
}

void CBSyncPeerClientImpl::AsyncProbeAndRestart() {
  // Taking the flag also clears it, so each unsettled end delays one probe. A failed QueryInfo
  // does not set it.
  if (delay_next_probe_.exchange(false)) {
    auto self = shared_from_this();
    bool armed = TrackedAlarm::Start(tracker_, std::chrono::milliseconds(backoff_ms_.load()),
                                     [self](bool fired) {
                                       if (fired) {
                                         self->ProbeNow();
                                       } else {
                                         // A cancelled alarm still reports, so the manager gets an
                                         // outcome for this probe as well.
                                         self->manager_.ReportClientStatus(*self, false, "stopped");
                                       }
                                     });
    if (armed) return;
    // Shutting down: the probe below is cancelled at once and reports the failure.
  }
  ProbeNow();
}

void CBSyncPeerClientImpl::ProbeNow() {
  auto self = shared_from_this();
  AsyncReadPeerInfo([self](std::optional<PeerDescription> peer) {
    bool started = false;
    if (peer) {
      self->manager_.UpdatePeerStats(self->peer_id_, self->host_, &*peer);
      started = self->StartEventStream();
      LOG_WARN("CBSyncPeerClientImpl: sync clipboard with peer({:x}), started={}", self->peer_id_,
               started);
    } else {
      LOG_WARN("CBSyncPeerClientImpl: read peer({:x}) info failed!", self->peer_id_);
    }
    // `started` says only that a subscription was opened; a refusal by the peer shows up later,
    // when the stream ends. "replaced" means the peer answered but Cancel had come first.
    self->manager_.ReportClientStatus(*self, started,
                                      started ? ""
                                      : peer  ? "replaced"
                                              : "no answer to QueryInfo");
  });
}

// The completion gets nullopt both for a failed call and for a reply without peer info. The peer
// id is copied for the log lines, so the callback itself needs nothing from the client.
void CBSyncPeerClientImpl::AsyncReadPeerInfo(
    std::function<void(std::optional<PeerDescription>)> completion) {
  using Call = UnaryCall<clipboardsync::QueryInfoRequest, clipboardsync::QueryInfoReply>;
  auto call = std::make_shared<Call>(tracker_, channel_, call_deadline_);
  call->request.set_peer_id(peer_id_);
  std::uint64_t peer_id = peer_id_;
  call->stub->async()->QueryInfo(
      &call->context, &call->request, &call->reply,
      [call, peer_id, completion = std::move(completion)](const grpc::Status& status) mutable {
        if (!status.ok()) {
          LOG_ERROR("AsyncReadPeerInfo failed over peer {:x}, error={:?}", peer_id,
                    status.error_message());
          completion(std::nullopt);
        } else if (!call->reply.has_peer_info()) {
          LOG_ERROR("AsyncReadPeerInfo failed over peer {:x}, no peer info retrieved", peer_id);
          completion(std::nullopt);
        } else {
          completion(PeerDescriptionFromWire(call->reply.peer_info()));
        }
        // What the completion holds (the client, whose last reference hands its channel to
        // the reaper) goes before the call's context leaves the tracker, which may let
        // shutdown return.
        completion = nullptr;
      });
}

bool CBSyncPeerClientImpl::StartEventStream() {
  std::unique_lock lock(stream_mutex_);
  if (cancelled_) return false;
  // A raw pointer, because the reader deletes itself in OnDone; its shared reference keeps this
  // client alive until then. It is stored before the lock is released so that Cancel can reach it.
  auto* reader = new CbEventStreamReader(channel_, tracker_, peer_id_, shared_from_this());
  reader_ = reader;
  lock.unlock();
  clipboardsync::ClipboardSyncRequest request;
  *request.mutable_peer_info() =
      BuildSelfDescription(manager_, local_port_, SelfDescriptionForm::kShort);
  std::optional<std::string> seen;
  if (auto ours = manager_.latest_copy().SeenForSubscription(peer_id_)) seen = FormatSeen(*ours);
  // Counted before Start, because the stream may end on a transport thread before Start has
  // returned.
  manager_.AdjustActiveStreams(peer_id_, +1);
  reader->Start(request, seen);
  return true;
}

// Without a channel the callback runs inline, before this returns; otherwise it runs later on a
// gRPC thread. Callers must not hold a lock that the callback takes.
void CBSyncPeerClientImpl::AsyncReadData(std::string_view access_key, std::int64_t offset,
                                         std::int64_t length, DataReadCallback callback) {
  if (!channel_) {
    callback(kReadRemoteFailed, std::nullopt);
    return;
  }
  // The reply is read straight into bytes (access_data_reply.h); the method and its receive
  // limit are the generated stub's.
  struct Call {
    explicit Call(const std::shared_ptr<RpcTracker>& tracker,
                  const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds deadline)
        : context(tracker), stub(channel) {
      context.set_deadline(std::chrono::system_clock::now() + deadline);
    }
    TrackedClientContext context;
    grpc::TemplatedGenericStub<clipboardsync::AccessDataRequest, AccessDataReplyBody> stub;
    clipboardsync::AccessDataRequest request;
    AccessDataReplyBody reply;
  };
  auto call = std::make_shared<Call>(tracker_, channel_, call_deadline_);
  call->request.set_access_key(std::string(access_key));
  call->request.set_offset(offset);
  call->request.set_length(length);
  std::uint64_t peer_id = peer_id_;
  call->stub.UnaryCall(&call->context, kAccessDataMethod, grpc::StubOptions(), &call->request,
                       &call->reply,
                       [call, peer_id, callback = std::move(callback)](const grpc::Status& status) {
                         if (!status.ok()) {
                           LOG_ERROR("AsyncReadData failed over peer {:x}, error={:?}", peer_id,
                                     status.error_message());
                           callback(kReadRemoteFailed, std::nullopt);
                           return;
                         }
                         // The lambda is const, but only the pointer is captured, so the reply's
                         // bytes can still be moved out rather than copied.
                         callback(kReadOk, std::move(call->reply.data));
                       });
}

}  // namespace zelko
