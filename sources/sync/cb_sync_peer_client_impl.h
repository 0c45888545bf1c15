#pragma once

#include <grpcpp/channel.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clipboard/clipboard_model.h"
#include "clipboardsync.pb.h"
#include "sync/peer_stats.h"
#include "trust/identity.h"

namespace zelko {

class CbEventStreamReader;
class ClipboardSyncManager;
class PinAuthenticator;
class RpcTracker;

// The largest event this program accepts on its subscriptions (a big screenshot), serialized.
// Peers' own limits are unchanged; larger events still end our stream with an error.
inline constexpr int kMaxReceivedEventBytes = 64 * 1024 * 1024;
// Calls other than the event stream keep the transport's default receive limit, which peers
// also use: AccessData callers must ask for ranges whose replies fit below it.
inline constexpr int kDefaultMaxReceiveBytes = 4 * 1024 * 1024;

// A stream that ends within this time without delivering an event counts as refused: the
// next probe waits (1 s, doubling up to 30 s) instead of following at once. A stream that
// delivered an event or lived longer resets the wait.
inline constexpr std::int64_t kSettledStreamMs = 5000;
inline constexpr std::int64_t kFirstProbeBackoffMs = 1000;
inline constexpr std::int64_t kMaxProbeBackoffMs = 30000;

// How a client proves itself and checks the peer: with this install's key against the peer's
// pinned one (a paired computer), or else with the shared TLS root and a PIN token per call (an
// older peer, linked only while the user allows it).
struct ClientTrust {
  std::shared_ptr<const Identity> identity;
  std::optional<Fingerprint> pinned;
  bool verified() const { return identity && pinned; }
};

// This computer's connection to one linked peer: probes it (QueryInfo), subscribes to its
// clipboard (SyncClipboard) and reads its file bodies (AccessData) for the local clipboard.
// Every outcome of probing and streaming goes to the manager.
class CBSyncPeerClientImpl final : public CBRemoteDataReader,
                                   public std::enable_shared_from_this<CBSyncPeerClientImpl> {
 public:
  // The manager must outlive every probe and stream (its Stop waits for them); body reads
  // need only the tracker, so a client held by a file on the clipboard may outlive it.
  CBSyncPeerClientImpl(ClipboardSyncManager& manager, std::string pin, ClientTrust trust,
                       std::uint64_t peer_id, std::string host, int port, std::uint16_t local_port);
  ~CBSyncPeerClientImpl() override;

  bool CreateChannel();
  void AsyncProbeAndRestart();
  void AsyncReadPeerInfo(std::function<void(std::optional<PeerDescription>)> completion);
  bool StartEventStream();
  void AsyncReadData(std::string_view access_key, std::int64_t offset, std::int64_t length,
                     DataReadCallback callback) override;

  std::uint64_t peer_id() const { return peer_id_; }
  bool verified() const { return trust_.verified(); }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  ClipboardSyncManager& manager() const { return manager_; }

  // From the stream reader: whether the ended stream had settled (see kSettledStreamMs).
  void OnStreamEnded(const CbEventStreamReader* reader, bool settled);
  // Ends this client's subscription and starts none again (the manager replaced the client);
  // body reads of its files go on while the channel works.
  void Cancel();
  // The wait before the next probe (0: none); for tests and logs.
  std::int64_t probe_backoff_ms() const { return backoff_ms_.load(); }

 private:
  void ProbeNow();

  ClipboardSyncManager& manager_;
  const std::shared_ptr<RpcTracker> tracker_;
  const std::chrono::milliseconds call_deadline_;
  const std::chrono::milliseconds keepalive_timeout_;
  const std::uint64_t peer_id_;
  const std::string host_;
  const int port_;
  const std::uint16_t local_port_;
  const ClientTrust trust_;
  std::unique_ptr<PinAuthenticator> authenticator_;
  std::shared_ptr<grpc::Channel> channel_;

  std::mutex stream_mutex_;
  CbEventStreamReader* reader_ = nullptr;  // the open subscription, until its OnDone
  bool cancelled_ = false;

  std::atomic<std::int64_t> backoff_ms_{0};
  std::atomic<bool> delay_next_probe_{false};
};

}  // namespace zelko
