#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "discovery/peer_directory.h"
#include "sync/latest_copy.h"
#include "sync/peer_stats.h"
#include "sync/rpc_tracker.h"
#include "sync/sync_environment.h"
#include "trust/guess_limit.h"
#include "trust/peer_pins.h"
#include "trust/spake2.h"

namespace zelko {

class CBSyncPeerServerImpl;
class CBSyncPeerClientImpl;
class PairingCancel;
class ThreadPool;
struct ClientTrust;

// Clients (links to peers) at most: a further peer, reported by discovery or by a subscription,
// gets none until a link is dropped. A LAN has a handful of peers; any host on it can claim
// to be one.
inline constexpr std::size_t kMaxLinkedPeers = 64;
// Statistics records at most. When full, a new peer's record replaces the least recently
// active one without open streams or a client, so records of peers that came and went cannot
// grow without bound (the tray lists only peers with open streams).
inline constexpr std::size_t kMaxPeerStats = 4 * kMaxLinkedPeers;
// Pairings running at once, and how long a peer is left alone after one failed: a peer with
// another PIN is asked again only now and then (each attempt costs it a guess), one that
// locked us out after its lockout, one that did not answer soon.
inline constexpr std::size_t kMaxPairingsAtOnce = 4;
inline constexpr auto kPairingRetryAfterRefusal = std::chrono::minutes(10);
inline constexpr auto kPairingRetryAfterLockout = std::chrono::minutes(61);
inline constexpr auto kPairingRetryUnreachable = std::chrono::seconds(30);
inline constexpr auto kPairingCallDeadline = std::chrono::seconds(5);
// A peer whose link was up and is lost is linked again after a pause of 1 s, doubling up to
// 30 s (each pause drawn within +-20 % so that peers that lost one another at once do not ask
// in step), and at once when it is reported again (an announcement, a subscription of its own,
// its address in the peers setting). Nothing tells us that a peer left the LAN for good, and a
// quiet LAN repeats no announcement, so the asking ends once nothing has named the peer (no
// report and no link) for kRelinkGiveUp; its next report starts afresh.
inline constexpr std::int64_t kFirstRelinkDelayMs = 1000;
inline constexpr std::int64_t kMaxRelinkDelayMs = 30000;
inline constexpr auto kRelinkGiveUp = std::chrono::minutes(15);

// Owns peer synchronisation: the server, one client per linked peer (dropped at the third
// consecutive failure, and linked again while the peer is about, see kRelinkGiveUp) and the
// per-peer statistics; and trust: a peer not yet paired is paired
// with first (on a worker thread), and linked by pinned keys once paired; a peer that cannot
// pair is linked with the shared key and a PIN token only while the user allows it.
class ClipboardSyncManager final : public PeerDirectory {
 public:
  explicit ClipboardSyncManager(SyncEnvironment environment);
  ~ClipboardSyncManager() override;  // stops first
  ClipboardSyncManager(const ClipboardSyncManager&) = delete;
  ClipboardSyncManager& operator=(const ClipboardSyncManager&) = delete;

  bool Start();
  // Stops the server, cancels every client call and returns once all of them have ended:
  // within the server's 1.5 s shutdown grace (then every call still open on it is cancelled,
  // and reads and streams that cannot end by themselves finish at once) plus the moment the
  // cancelled client calls take to report and the dropped clients' channels take to close.
  // Nothing waits on a peer or a provider beyond that.
  void Stop();

  bool IsRunning() const override { return server_held_.load(); }
  std::uint64_t GetSelfPeerId() const override { return self_peer_id_; }
  // The listening port (the one the system picked when the environment asked for port 0).
  std::uint16_t GetServerPort() const override { return server_port_.load(); }
  void NotifyNewPeerFound(std::uint64_t peer_id, const std::string& host, int port,
                          PeerSource source) override;
  // How the peer's current client fared (tests; the clients report through ReportClientStatus).
  void NotifyPeerClientStatus(std::uint64_t peer_id, bool ok);
  // From a client: its probe and subscription started (ok), or its probe or stream failed, with
  // the transport's or the peer's word for why. A client replaced meanwhile is not listened to.
  void ReportClientStatus(const CBSyncPeerClientImpl& client, bool ok, std::string_view cause);
  void SetPeerVerified(std::uint64_t peer_id, bool verified);

  // This install's key, for the About dialog's code.
  const std::shared_ptr<const Identity>& identity() const { return identity_; }
  // Older peers with this PIN refused since the start, because linking them is not allowed.
  int GetRefusedUnverifiedPeers() const { return refused_unverified_.load(); }
  // The pins of paired computers (empty until started).
  std::optional<Fingerprint> GetPinnedKey(std::uint64_t peer_id) const;

  // Makes the peer's record if missing (see kMaxPeerStats) and records what is given.
  void UpdatePeerStats(std::uint64_t peer_id, const std::optional<std::string>& address,
                       const PeerDescription* description);
  void CountTransfer(std::uint64_t peer_id, bool sent);
  void AdjustActiveStreams(std::uint64_t peer_id, int delta);
  std::vector<PeerStats> GetPeerStats() const;

  const SyncEnvironment& environment() const { return env_; }
  // The code page HTML and RTF cross in (sync/markup_code_page.h), chosen when made.
  std::uint32_t markup_code_page() const { return markup_code_page_; }
  const std::string& computer_name() const { return computer_name_; }
  const std::string& user_name() const { return user_name_; }
  const std::shared_ptr<RpcTracker>& tracker() const { return tracker_; }
  // The newest local copy, offered to peers that link again (see LatestCopy).
  LatestCopy& latest_copy() { return latest_copy_; }

  // Asks the server at host:port who it is (one QueryInfo over a channel of its own, dropped
  // afterwards), for peers known only by their address. `done` runs once on a transport thread
  // (at once on the caller's when not running or no channel can be built) with the peer's
  // description, or nullopt. Stop cancels the call and waits for `done`.
  void AsyncQueryPeerAt(const std::string& host, int port,
                        std::function<void(std::optional<PeerDescription>)> done);

  // Consecutive failures of the peer's client; nullopt when the peer has no client.
  std::optional<int> GetClientStrikes(std::uint64_t peer_id) const;
  std::size_t GetClientCount() const;
  std::size_t GetPairingsRunning() const;
  // Peers whose link was lost and that are being linked again.
  bool IsReconnecting(std::uint64_t peer_id) const;
  // The host:port the peer's client links to; nullopt without a client.
  std::optional<std::string> GetClientAddress(std::uint64_t peer_id) const;

 private:
  struct PeerClientEntry {
    std::shared_ptr<CBSyncPeerClientImpl> client;
    std::string host;
    int port = 0;
    int strikes = 0;
    bool linked = false;       // the last report was a started subscription
    bool ever_linked = false;  // this client has been linked at least once
    // Where the peer was last reported: another address than the client's is linked there as
    // soon as this client's link fails.
    std::string latest_host;
    int latest_port = 0;
  };
  // A peer whose link was lost, until it is back or given up (see kRelinkGiveUp).
  struct PeerOutage {
    std::string host;
    int port = 0;
    std::string cause;
    std::int64_t next_delay_ms = kFirstRelinkDelayMs;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point last_seen;
    std::uint64_t generation = 0;  // of the pause now running; older alarms do nothing
  };

  // Frees a record for a new peer when the table is full; false when every record is in use.
  bool MakeRoomForStatsLocked();
  void CreateClientLocked(std::uint64_t peer_id, const std::string& host, int port,
                          ClientTrust trust);
  // Links the peer there: by its pinned key, else through a pairing first.
  void LinkPeerLocked(std::uint64_t peer_id, const std::string& host, int port);
  void ClientStatusLocked(std::uint64_t peer_id, const CBSyncPeerClientImpl* client, bool ok,
                          std::string_view cause, std::shared_ptr<CBSyncPeerClientImpl>& dropped);
  // The time of outages and their give-up (the environment's link_clock, else steady).
  std::chrono::steady_clock::time_point LinkClock() const;
  // Arms the next pause of the peer's outage, or gives the peer up.
  void ScheduleRelinkLocked(std::uint64_t peer_id);
  void Relink(std::uint64_t peer_id, std::uint64_t generation);
  // Runs a pairing with the peer on a thread of its own, then links it (or not).
  void StartPairingLocked(std::uint64_t peer_id, const std::string& host, int port);
  void Pair(std::uint64_t peer_id, std::string host, int port);
  // Pins a peer that just paired, unless its id is pinned to another key (logged; false).
  bool PinPairedLocked(std::uint64_t peer_id, const Fingerprint& key, const std::string& host,
                       int port);
  void NoteOlderPeerRefused(std::uint64_t peer_id, const std::string& host, int port);
  bool AllowUnverified() const;

  SyncEnvironment env_;
  const std::string computer_name_;
  const std::string user_name_;
  const std::uint64_t self_peer_id_;
  const std::shared_ptr<RpcTracker> tracker_;
  const std::uint32_t markup_code_page_;

  mutable std::mutex mutex_;
  std::unique_ptr<CBSyncPeerServerImpl> server_;
  std::unordered_map<std::uint64_t, PeerStats> stats_;
  std::unordered_map<std::uint64_t, PeerClientEntry> clients_;
  std::unordered_map<std::uint64_t, PeerOutage> outages_;
  std::minstd_rand jitter_{std::random_device{}()};
  std::string pin_;
  bool running_ = false;

  std::shared_ptr<const Identity> identity_;
  std::unique_ptr<SettingsStore> memory_settings_;  // when the environment gives no store
  std::unique_ptr<PeerPins> pins_;
  PairingGuessLimit guesses_;
  std::optional<Spake2Scalar> w_;
  std::shared_ptr<PairingCancel> pairing_cancel_;
  std::unique_ptr<ThreadPool> pairing_pool_;  // pairings and queries by address
  std::unordered_set<std::uint64_t> pairing_now_;
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> pairing_retry_at_;
  std::unordered_set<std::uint64_t> older_peers_logged_;
  std::condition_variable pairing_done_;
  int pairings_running_ = 0;
  std::atomic<int> refused_unverified_{0};
  LatestCopy latest_copy_{kMaxPeerStats};
  std::int32_t copy_observer_ = 0;  // the clipboard's watch feeding latest_copy_, while running

  std::atomic<bool> server_held_{false};
  std::atomic<std::uint16_t> server_port_;
};

}  // namespace zelko
