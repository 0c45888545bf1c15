#pragma once

#include <grpcpp/server.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "clipboardsync.grpc.pb.h"
#include "sync/pairing.h"
#include "sync/pin_authenticator.h"
#include "sync/shared_event_cache.h"

namespace zelko {

class ClipboardSyncManager;
class CbEventStreamWriter;

// What the server trusts callers by: its own key (shown to clients that ask for the peers'
// name), the pins of paired computers, the pairing service's PIN scalar and guess limit, and
// the rule for older peers.
struct ServerTrust {
  Identity identity;
  PeerPins* pins = nullptr;
  PairingGuessLimit* guesses = nullptr;
  Spake2Scalar w;
  std::function<bool()> allow_unverified;
  // Told when an older peer proved the PIN while such peers may not link.
  std::function<void()> unverified_refused;
  PairingServiceImpl::PairedHook on_paired;
};

// The largest AccessData payload whose reply still fits the transport's default 4 MiB receive
// limit (4194304 bytes less the field's tag and 4-byte length). Longer requests are served up
// to this size, so a peer can never make us allocate what it asks for.
inline constexpr std::int64_t kMaxAccessDataReplyBytes = 4194299;

// What one server gives its peers at most. Any host on the LAN can pose as a peer (the TLS key
// is the same in every install), so every resource a subscription or a call takes is bounded.
//
// Open event streams: one per subscriber peer id (a newer subscription from the same id ends
// the older stream with CANCELLED), and at most this many ids at once; a further id is refused
// with RESOURCE_EXHAUSTED "Too many peers" and is not linked back. A LAN has a handful of
// peers.
inline constexpr std::size_t kMaxSubscribers = 64;
// Streams still alive, counting those ended but not yet done (a replaced stream lives until
// its peer takes the final status): a subscriber that keeps replacing itself cannot pile them
// up beyond this.
inline constexpr std::size_t kMaxLiveStreams = 2 * kMaxSubscribers;
// AccessData calls waiting for their read. Each may hold a reply of up to 4 MiB, so this caps
// that memory at 128 MiB; further calls get RESOURCE_EXHAUSTED "Too many reads" (the peer's
// paste reports a failed read, as for any failed range). A pasting peer reads a few ranges at
// a time.
inline constexpr int kMaxAccessDataInFlight = 32;
// The transport's memory for this server (connection and read buffers; requests are small:
// the default 4 MiB receive limit applies) and its threads (the callback API runs handlers on
// the library's own threads; this caps any synchronous-API threads it may still start).
inline constexpr std::size_t kServerMemoryQuotaBytes = 64u << 20;
inline constexpr int kServerMaxThreads = 16;
// HTTP/2 streams one connection may have open: a peer needs its event stream, a probe and a
// few reads at once; further calls wait in the peer's own transport.
inline constexpr int kMaxConcurrentStreamsPerConnection = 32;
inline constexpr char kTooManyPeersMessage[] = "Too many peers";
inline constexpr char kTooManyReadsMessage[] = "Too many reads";

// This computer's side of ClipboardSyncService, on the gRPC callback API over TLS, with the
// pairing service beside it on the same port. Every call must come from a paired computer (its
// pinned client certificate) or, while allowed, carry an older peer's PIN proof; handlers reach the
// clipboard, the access keys and the statistics through the manager. SyncClipboard is a raw method:
// its writers send serialized events that all subscribers of a snapshot share. AccessData is one
// too: its reply references the read bytes (access_data_reply.h).
using CBSyncPeerServiceBase = clipboardsync::ClipboardSyncService::WithCallbackMethod_QueryInfo<
    clipboardsync::ClipboardSyncService::WithRawCallbackMethod_SyncClipboard<
        clipboardsync::ClipboardSyncService::WithRawCallbackMethod_AccessData<
            clipboardsync::ClipboardSyncService::WithCallbackMethod_Ping<
                clipboardsync::ClipboardSyncService::Service>>>>;

class CBSyncPeerServerImpl final : public CBSyncPeerServiceBase {
 public:
  // port 0: the system picks one (see port() after StartServer).
  CBSyncPeerServerImpl(ClipboardSyncManager& manager, std::string pin, ServerTrust trust,
                       std::uint16_t port, std::string listen_address);
  ~CBSyncPeerServerImpl() override;

  bool StartServer();
  void StopServer();
  std::uint16_t port() const { return port_; }

  grpc::ServerUnaryReactor* QueryInfo(grpc::CallbackServerContext* context,
                                      const clipboardsync::QueryInfoRequest* request,
                                      clipboardsync::QueryInfoReply* reply) override;
  grpc::ServerWriteReactor<grpc::ByteBuffer>* SyncClipboard(
      grpc::CallbackServerContext* context, const grpc::ByteBuffer* request) override;
  grpc::ServerUnaryReactor* AccessData(grpc::CallbackServerContext* context,
                                       const grpc::ByteBuffer* raw_request,
                                       grpc::ByteBuffer* reply) override;
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context,
                                 const clipboardsync::PingRequest* request,
                                 clipboardsync::PingReply* reply) override;

  SharedEventCache& event_cache() { return event_cache_; }
  // Gives back the place a writer took in the subscriber table (if it took one).
  void ReleaseStream(std::uint64_t peer_id, CbEventStreamWriter* writer);
  std::size_t open_streams() const;
  int access_data_in_flight() const { return access_data_in_flight_.load(); }

 private:
  friend class AccessDataReactor;
  // Takes a place for `writer` in the subscriber table. An older stream of the same peer id is
  // ended with CANCELLED; false when the table is full.
  bool AdmitStream(std::uint64_t peer_id, CbEventStreamWriter* writer);
  // What the call was admitted as (kNone: refuse it); the paired peer's id when pinned.
  CallTrust Admission(const grpc::CallbackServerContext& context,
                      std::uint64_t* pinned_peer = nullptr) const;

  ClipboardSyncManager& manager_;
  const std::string pin_;
  ServerTrust trust_;
  std::unique_ptr<PairingServiceImpl> pairing_;
  std::uint16_t port_;
  const std::string listen_address_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<PinAuthenticator> authenticator_;
  SharedEventCache event_cache_;
  std::atomic<int> access_data_in_flight_{0};

  mutable std::mutex streams_mutex_;
  std::unordered_map<std::uint64_t, CbEventStreamWriter*> stream_by_peer_;
  std::unordered_set<CbEventStreamWriter*> live_streams_;
};

// The address part of a call's peer string: percent-decoded, then the text strictly between
// the first and the last ":" ("ipv4:192.168.1.20:50412" gives "192.168.1.20").
std::string PeerAddressFromPeerString(std::string_view peer);

}  // namespace zelko
