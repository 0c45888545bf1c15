#include "sync/clipboard_sync_manager.h"

#include <chrono>
#include <map>
#include <thread>

#include "common/logging.h"
#include "common/thread_pool.h"
#include "common/time_util.h"
#include "platform/system_names.h"
#include "sync/cb_sync_peer_client_impl.h"
#include "sync/cb_sync_peer_server_impl.h"
#include "sync/channel_reaper.h"
#include "sync/markup_code_page.h"
#include "sync/pairing.h"
#include "sync/self_description.h"

namespace zelko {

namespace {

const char* SourceName(PeerSource source) {
  switch (source) {
    case PeerSource::kDiscovery:
      return "LDS";
    case PeerSource::kSubscriber:
      return "Sync Server";
    case PeerSource::kManual:
      return "Manual";
  }
  return "Uknown";
}

// Dropping a channel takes moments once its calls have ended; this only keeps a leaked
// reference from hanging shutdown.
constexpr auto kChannelReleaseBound = std::chrono::seconds(2);

// Pins kept for as long as the manager lives, when the environment gives no store.
class MemoryStore final : public SettingsStore {
 public:
  std::optional<ConfigValue> Read(std::string_view name) override {
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  bool Write(std::string_view name, const ConfigValue& value) override {
    values_[std::string(name)] = value;
    return true;
  }
  bool Delete(std::string_view name) override { return values_.erase(std::string(name)) > 0; }

 private:
  std::map<std::string, ConfigValue> values_;
};

std::shared_ptr<const Identity> OwnIdentity(std::shared_ptr<const Identity> given) {
  if (given) return given;
  auto made = Identity::Generate();
  return made ? std::make_shared<const Identity>(std::move(*made)) : nullptr;
}

}  // namespace

ClipboardSyncManager::ClipboardSyncManager(SyncEnvironment environment)
    : env_(std::move(environment)),
      computer_name_(env_.computer_name ? *env_.computer_name : GetComputerNameUtf8()),
      user_name_(env_.user_name ? *env_.user_name : GetUserNameUtf8()),
      self_peer_id_(ComputeSelfPeerId(GetEthernetAdapterAddresses(), computer_name_)),
      tracker_(std::make_shared<RpcTracker>()),
      markup_code_page_(ChooseMarkupCodePage(env_.config ? env_.config->GetHtmlCodePage() : 0)),
      identity_(OwnIdentity(env_.identity)),
      server_port_(env_.port) {
  LOG_INFO("ClipboardSyncManager: self peer id: {:x}", self_peer_id_);
  SettingsStore* store = env_.trust_settings;
  if (!store) {
    memory_settings_ = std::make_unique<MemoryStore>();
    store = memory_settings_.get();
  }
  pins_ = std::make_unique<PeerPins>(*store);
}

ClipboardSyncManager::~ClipboardSyncManager() { Stop(); }

bool ClipboardSyncManager::Start() {
  std::lock_guard lock(mutex_);
  if (server_) return true;
  pin_ = env_.config->GetCode();
  if (pin_.empty()) {
    LOG_ERROR("ClipboardSyncManager: no password to start server!");
    return false;
  }
  if (!identity_) {
    LOG_ERROR("ClipboardSyncManager: no key of this computer to link with");
    return false;
  }
  // Pins made with another PIN are dropped here: a new PIN shuts out every computer paired
  // before it.
  pins_->Load(pin_);
  w_ = DerivePinScalar(pin_);
  if (!w_) {
    LOG_ERROR("ClipboardSyncManager: unable to prepare the PIN for pairing");
    return false;
  }
  pairing_cancel_ = std::make_shared<PairingCancel>();
  pairing_pool_ = std::make_unique<ThreadPool>(static_cast<unsigned>(kMaxPairingsAtOnce));
  ServerTrust trust{*identity_,
                    pins_.get(),
                    &guesses_,
                    *w_,
                    [this] { return AllowUnverified(); },
                    [this] { refused_unverified_.fetch_add(1); },
                    {}};
  auto server = std::make_unique<CBSyncPeerServerImpl>(*this, pin_, std::move(trust), env_.port,
                                                       env_.listen_address);
  tracker_->Reopen();
  // Running before the server listens: a subscriber may arrive at once and must be linked back.
  running_ = true;
  server_port_ = env_.port;
  if (!server->StartServer()) {
    running_ = false;
    return false;
  }
  server_port_ = server->port();
  server_ = std::move(server);
  server_held_ = true;
  // Every local copy, whether or not anyone is linked now: one made while all links are down is
  // what a peer that links again is offered. Not through the overridable AddObserver, which is
  // the subscribers' watch (and what test clipboards count as streams).
  copy_observer_ =
      env_.clipboard->ClipboardInstance::AddObserver([this](const CBSnapshotData& snapshot) {
        latest_copy_.Published(env_.clipboard->ShareSnapshot(snapshot));
      });
  return true;
}

void ClipboardSyncManager::Stop() {
  std::unique_ptr<CBSyncPeerServerImpl> server;
  std::int32_t copy_observer = 0;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    server = std::move(server_);
    server_held_ = false;
    outages_.clear();  // their pauses end with the tracker's cancellation below
    if (pairing_cancel_) pairing_cancel_->Cancel();
    copy_observer = std::exchange(copy_observer_, 0);
  }
  // Outside the lock: removing waits for a running notification.
  if (copy_observer != 0) env_.clipboard->ClipboardInstance::RemoveObserver(copy_observer);
  if (server) server->StopServer();
  std::unique_ptr<ThreadPool> pool;
  {
    // Each pairing ends within moments once its calls are cancelled.
    std::unique_lock lock(mutex_);
    pairing_done_.wait(lock, [this] { return pairings_running_ == 0; });
    pool = std::move(pairing_pool_);
  }
  // Joined, not detached: a pairing thread's gRPC state is gone before the manager is.
  pool.reset();
  // Every ending call reports to NotifyPeerClientStatus, which, not running, drops its entry.
  tracker_->CancelAllAndWait();
  // The dropped clients' channels are gone only once the reaper has dropped them; until then
  // each keeps reconnecting to its peer on the transport's threads, past our return and into
  // the process's exit.
  if (!WaitForReleasedChannels(kChannelReleaseBound)) {
    LOG_ERROR("ClipboardSyncManager: {} peer channels still held after stopping",
              ChannelsAwaitingRelease());
  }
}

void ClipboardSyncManager::NotifyNewPeerFound(std::uint64_t peer_id, const std::string& host,
                                              int port, PeerSource source) {
  if (peer_id == 0 || host.empty() || port <= 0 || port > 65535) return;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
  }
  // The host comes from the peer (its connection or its announcement): logged escaped, so no
  // peer can forge a log line.
  LOG_INFO("ClipboardSyncManager: found a peer {:x}({:?}:{}) from {}", peer_id, host, port,
           SourceName(source));
  std::shared_ptr<CBSyncPeerClientImpl> replaced;  // released after the lock
  std::lock_guard lock(mutex_);
  if (!running_) return;
  if (pin_.empty()) {
    LOG_ERROR("ClipboardSyncManager: no pwd");
    return;
  }
  if (auto outage = outages_.find(peer_id); outage != outages_.end()) {
    // Named again: asked at once below, and the pauses start over.
    outage->second.last_seen = LinkClock();
    outage->second.host = host;
    outage->second.port = port;
    outage->second.next_delay_ms = kFirstRelinkDelayMs;
  }
  if (auto it = clients_.find(peer_id); it != clients_.end()) {
    PeerClientEntry& entry = it->second;
    // A subscription shows the address its connection comes from and the port the peer says it
    // serves on: only another host there means the peer moved.
    const bool moved = source == PeerSource::kSubscriber ? entry.host != host
                                                         : entry.host != host || entry.port != port;
    if (moved) {
      entry.latest_host = host;
      entry.latest_port = port;
    }
    // A working link stays where it is when a subscription shows another of the peer's
    // addresses (it moves there once it fails); it moves at once when the peer announces (or
    // is given) another address, or when the link is not up.
    if (!moved || (source == PeerSource::kSubscriber && entry.linked)) {
      LOG_WARN("ClipboardSyncManager: peer ({:x}) client already existed", peer_id);
      return;
    }
    LOG_INFO("ClipboardSyncManager: peer {:x} is now at {:?}:{} (was {:?}:{}); linking there",
             peer_id, host, port, entry.host, entry.port);
    replaced = std::move(entry.client);
    clients_.erase(it);
    replaced->Cancel();
  }
  LinkPeerLocked(peer_id, host, port);
}

void ClipboardSyncManager::LinkPeerLocked(std::uint64_t peer_id, const std::string& host,
                                          int port) {
  if (clients_.size() >= kMaxLinkedPeers) {
    LOG_WARN("ClipboardSyncManager: too many peers, no client for {:x}", peer_id);
    return;
  }
  if (auto pinned = pins_->Find(peer_id)) {
    CreateClientLocked(peer_id, host, port, ClientTrust{identity_, pinned});
    return;
  }
  StartPairingLocked(peer_id, host, port);
}

bool ClipboardSyncManager::AllowUnverified() const {
  return env_.config && env_.config->GetLinkUnverified();
}

std::optional<Fingerprint> ClipboardSyncManager::GetPinnedKey(std::uint64_t peer_id) const {
  return pins_->Find(peer_id);
}

void ClipboardSyncManager::StartPairingLocked(std::uint64_t peer_id, const std::string& host,
                                              int port) {
  const auto now = std::chrono::steady_clock::now();
  if (pairing_now_.contains(peer_id)) return;
  if (auto it = pairing_retry_at_.find(peer_id); it != pairing_retry_at_.end()) {
    if (now < it->second) {
      LOG_DEBUG("ClipboardSyncManager: peer {:x} failed to pair lately; not yet again", peer_id);
      return;
    }
    pairing_retry_at_.erase(it);
  }
  if (pairing_now_.size() >= kMaxPairingsAtOnce) {
    LOG_DEBUG("ClipboardSyncManager: pairings busy; {:x} waits for its next report", peer_id);
    return;
  }
  pairing_now_.insert(peer_id);
  ++pairings_running_;
  pairing_pool_->enqueue([this, peer_id, host, port] { Pair(peer_id, host, port); });
}

void ClipboardSyncManager::Pair(std::uint64_t peer_id, std::string host, int port) {
  const PairingResult result =
      PairWithPeer(fmt::format("{}:{}", host, port), peer_id, *identity_, self_peer_id_, *w_,
                   kPairingCallDeadline, {}, pairing_cancel_.get());
  {
    std::lock_guard lock(mutex_);
    pairing_now_.erase(peer_id);
    const auto now = std::chrono::steady_clock::now();
    // Bounded: ids come from the LAN. Entries whose time has come go first, then any.
    if (pairing_retry_at_.size() >= kMaxPeerStats) {
      std::erase_if(pairing_retry_at_, [&](const auto& item) { return item.second <= now; });
      if (pairing_retry_at_.size() >= kMaxPeerStats) pairing_retry_at_.clear();
    }
    switch (result.outcome) {
      case PairingOutcome::kPaired:
        if (!PinPairedLocked(peer_id, result.fingerprint, host, port)) {
          pairing_retry_at_[peer_id] = now + kPairingRetryAfterRefusal;
          break;
        }
        if (running_ && !clients_.contains(peer_id) && clients_.size() < kMaxLinkedPeers) {
          CreateClientLocked(peer_id, host, port, ClientTrust{identity_, result.fingerprint});
        }
        break;
      case PairingOutcome::kOlderPeer:
        if (running_ && AllowUnverified()) {
          if (!clients_.contains(peer_id) && clients_.size() < kMaxLinkedPeers) {
            CreateClientLocked(peer_id, host, port, ClientTrust{});
          }
        } else {
          NoteOlderPeerRefused(peer_id, host, port);
          pairing_retry_at_[peer_id] = now + kPairingRetryAfterRefusal;
        }
        break;
      case PairingOutcome::kRefused:
      case PairingOutcome::kMalformed:
        LOG_WARN("Pairing: with {:x}({:?}:{}) failed: {}", peer_id, host, port,
                 PairingOutcomeName(result.outcome));
        pairing_retry_at_[peer_id] = now + kPairingRetryAfterRefusal;
        break;
      case PairingOutcome::kLockedOut:
        LOG_WARN("Pairing: {:x}({:?}:{}) refuses this computer after failed attempts", peer_id,
                 host, port);
        pairing_retry_at_[peer_id] = now + kPairingRetryAfterLockout;
        break;
      case PairingOutcome::kUnreachable:
        LOG_INFO("Pairing: {:x}({:?}:{}) did not answer", peer_id, host, port);
        pairing_retry_at_[peer_id] = now + kPairingRetryUnreachable;
        break;
    }
  }
  std::lock_guard lock(mutex_);
  --pairings_running_;
  pairing_done_.notify_all();
}

bool ClipboardSyncManager::PinPairedLocked(std::uint64_t peer_id, const Fingerprint& key,
                                           const std::string& host, int port) {
  if (auto pinned = pins_->Find(peer_id); pinned && *pinned != key) {
    LOG_WARN("Pairing: peer {:x}({:?}:{}) showed another key than the pinned one; refused", peer_id,
             host, port);
    return false;
  }
  pins_->Pin(peer_id, key);
  LOG_INFO("Pairing: paired with {:x} at {:?}:{} (key {})", peer_id, host, port, ShortCode(key));
  return true;
}

void ClipboardSyncManager::NoteOlderPeerRefused(std::uint64_t peer_id, const std::string& host,
                                                int port) {
  refused_unverified_.fetch_add(1);
  // Once per peer and run; the set is bounded as the retry table is.
  if (older_peers_logged_.size() < kMaxPeerStats && older_peers_logged_.insert(peer_id).second) {
    LOG_WARN(
        "ClipboardSyncManager: peer {:x}({:?}:{}) cannot verify the PIN; not linked while "
        "\"Link with computers that cannot verify the PIN\" is off",
        peer_id, host, port);
  }
}

void ClipboardSyncManager::CreateClientLocked(std::uint64_t peer_id, const std::string& host,
                                              int port, ClientTrust trust) {
  const bool verified = trust.verified();
  auto client = std::make_shared<CBSyncPeerClientImpl>(*this, pin_, std::move(trust), peer_id, host,
                                                       port, server_port_.load());
  if (!client->CreateChannel()) {
    LOG_ERROR("ClipboardSyncManager: unable to init a client for {:x}({:?}:{})", peer_id, host,
              port);
    return;
  }
  PeerClientEntry entry;
  entry.client = client;
  entry.host = host;
  entry.port = port;
  entry.latest_host = host;
  entry.latest_port = port;
  clients_[peer_id] = std::move(entry);
  if (stats_.contains(peer_id) || MakeRoomForStatsLocked()) stats_[peer_id].verified = verified;
  LOG_INFO("ClipboardSyncManager: created a client for peer {:x}({:?}:{}){}, try to sync...",
           peer_id, host, port, verified ? "" : " not verified");
  client->AsyncProbeAndRestart();
}

void ClipboardSyncManager::SetPeerVerified(std::uint64_t peer_id, bool verified) {
  std::lock_guard lock(mutex_);
  auto it = stats_.find(peer_id);
  if (it != stats_.end()) it->second.verified = verified;
}

void ClipboardSyncManager::AsyncQueryPeerAt(
    const std::string& host, int port, std::function<void(std::optional<PeerDescription>)> done) {
  ThreadPool* pool = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (running_ && !pin_.empty() && port > 0 && port <= 65535) {
      ++pairings_running_;
      pool = pairing_pool_.get();
    } else {
      port = 0;
    }
  }
  if (port == 0) {
    done(std::nullopt);
    return;
  }
  // Who answers there is known only once asked: a computer that pairs is paired with first
  // (and so tells its id), an older peer is asked with the PIN token while that is allowed.
  // The pool outlives the job: Stop waits for every counted job before it lets the pool go.
  pool->enqueue([this, host, port, done = std::move(done)]() mutable {
    const PairingResult result =
        PairWithPeer(fmt::format("{}:{}", host, port), 0, *identity_, self_peer_id_, *w_,
                     kPairingCallDeadline, {}, pairing_cancel_.get());
    std::shared_ptr<CBSyncPeerClientImpl> client;
    std::optional<PeerDescription> self;
    {
      std::lock_guard lock(mutex_);
      if (result.self) {
        // This computer's own server: said as it is, so the entry is not taken for a peer.
        self = DescribeSelf(*this, server_port_.load());
      } else if (running_ && result.outcome == PairingOutcome::kPaired) {
        if (PinPairedLocked(result.peer_id, result.fingerprint, host, port)) {
          client = std::make_shared<CBSyncPeerClientImpl>(
              *this, pin_, ClientTrust{identity_, result.fingerprint}, result.peer_id, host, port,
              server_port_.load());
        }
      } else if (running_ && result.outcome == PairingOutcome::kOlderPeer) {
        if (AllowUnverified()) {
          // Peer id 0: not yet known. The request's id is informational; servers answer for
          // themselves whatever it holds.
          client = std::make_shared<CBSyncPeerClientImpl>(*this, pin_, ClientTrust{}, 0, host, port,
                                                          server_port_.load());
        } else {
          NoteOlderPeerRefused(0, host, port);
        }
      }
      if (client && !client->CreateChannel()) client.reset();
    }
    if (self) {
      done(std::move(self));
    } else if (!client) {
      done(std::nullopt);
    } else {
      // The completion holds the client until the answer is in; its last reference hands the
      // channel to the reaper.
      client->AsyncReadPeerInfo(
          [client, done = std::move(done)](std::optional<PeerDescription> peer) mutable {
            done(std::move(peer));
            client.reset();
          });
    }
    std::lock_guard lock(mutex_);
    --pairings_running_;
    pairing_done_.notify_all();
  });
}

void ClipboardSyncManager::NotifyPeerClientStatus(std::uint64_t peer_id, bool ok) {
  std::shared_ptr<CBSyncPeerClientImpl> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  ClientStatusLocked(peer_id, nullptr, ok, ok ? "" : "failed", dropped);
}

void ClipboardSyncManager::ReportClientStatus(const CBSyncPeerClientImpl& client, bool ok,
                                              std::string_view cause) {
  std::shared_ptr<CBSyncPeerClientImpl> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  ClientStatusLocked(client.peer_id(), &client, ok, cause, dropped);
}

void ClipboardSyncManager::ClientStatusLocked(std::uint64_t peer_id,
                                              const CBSyncPeerClientImpl* client, bool ok,
                                              std::string_view cause,
                                              std::shared_ptr<CBSyncPeerClientImpl>& dropped) {
  auto it = clients_.find(peer_id);
  if (it == clients_.end()) return;
  PeerClientEntry& entry = it->second;
  // A client replaced by one at another address still reports its cancelled calls.
  if (client && entry.client.get() != client) return;
  if (!running_) {
    dropped = std::move(entry.client);
    clients_.erase(it);
    return;
  }
  const auto now = LinkClock();
  if (ok) {
    entry.strikes = 0;
    entry.linked = true;
    entry.ever_linked = true;
    if (auto outage = outages_.find(peer_id); outage != outages_.end()) {
      LOG_INFO(
          "ClipboardSyncManager: link with peer {:x}({:?}:{}) is back after {} s", peer_id,
          entry.host, entry.port,
          std::chrono::duration_cast<std::chrono::seconds>(now - outage->second.since).count());
      outages_.erase(outage);
    }
    return;
  }
  const bool was_linked = entry.linked;
  entry.linked = false;
  if (was_linked && !outages_.contains(peer_id) && outages_.size() < kMaxPeerStats) {
    // The cause comes from the transport or from the peer: bounded and escaped.
    PeerOutage outage;
    outage.host = entry.latest_host;
    outage.port = entry.latest_port;
    outage.cause = std::string(cause.substr(0, 200));
    outage.since = now;
    outage.last_seen = now;
    LOG_WARN("ClipboardSyncManager: link with peer {:x}({:?}:{}) lost: {:?}", peer_id, entry.host,
             entry.port, outage.cause);
    outages_.emplace(peer_id, std::move(outage));
  }
  const bool in_outage = outages_.contains(peer_id);
  if (in_outage && (entry.latest_host != entry.host || entry.latest_port != entry.port)) {
    // Reported elsewhere while this link still seemed up: linked there now.
    std::string host = entry.latest_host;
    int port = entry.latest_port;
    LOG_INFO("ClipboardSyncManager: peer {:x} is now at {:?}:{} (was {:?}:{}); linking there",
             peer_id, host, port, entry.host, entry.port);
    dropped = std::move(entry.client);
    clients_.erase(it);
    dropped->Cancel();
    LinkPeerLocked(peer_id, host, port);
    return;
  }
  // A client made to link a lost peer again gets one probe per pause.
  const bool attempt_failed = in_outage && !entry.ever_linked;
  if (!attempt_failed && ++entry.strikes < 3) {
    entry.client->AsyncProbeAndRestart();
    return;
  }
  if (!attempt_failed) {
    LOG_ERROR("ClipboardSyncManager: three strike out for client {:x}({:?}:{})", peer_id,
              entry.host, entry.port);
  }
  dropped = std::move(entry.client);
  clients_.erase(it);
  if (in_outage) ScheduleRelinkLocked(peer_id);
}

void ClipboardSyncManager::ScheduleRelinkLocked(std::uint64_t peer_id) {
  auto it = outages_.find(peer_id);
  if (it == outages_.end()) return;
  PeerOutage& outage = it->second;
  const auto now = LinkClock();
  if (now - outage.last_seen > kRelinkGiveUp) {
    LOG_WARN(
        "ClipboardSyncManager: gave up linking peer {:x}({:?}:{}) again: not heard of for {} min",
        peer_id, outage.host, outage.port,
        std::chrono::duration_cast<std::chrono::minutes>(now - outage.last_seen).count());
    outages_.erase(it);
    return;
  }
  std::uniform_int_distribution<std::int64_t> spread(outage.next_delay_ms * 4 / 5,
                                                     outage.next_delay_ms * 6 / 5);
  const auto delay = std::chrono::milliseconds(spread(jitter_));
  outage.next_delay_ms = std::min(outage.next_delay_ms * 2, kMaxRelinkDelayMs);
  const std::uint64_t generation = ++outage.generation;
  LOG_DEBUG("ClipboardSyncManager: linking peer {:x} again in {} ms", peer_id, delay.count());
  // On the transport's threads; Stop cancels the pause (the callback then does nothing).
  TrackedAlarm::Start(tracker_, delay, [this, peer_id, generation](bool fired) {
    if (fired) Relink(peer_id, generation);
  });
}

void ClipboardSyncManager::Relink(std::uint64_t peer_id, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  auto it = outages_.find(peer_id);
  if (it == outages_.end() || it->second.generation != generation) return;
  if (clients_.contains(peer_id)) return;  // reported meanwhile and being linked
  if (LinkClock() - it->second.last_seen > kRelinkGiveUp) {
    ScheduleRelinkLocked(peer_id);  // gives up
    return;
  }
  const std::string host = it->second.host;
  const int port = it->second.port;
  LinkPeerLocked(peer_id, host, port);
  // A pairing first (or no room): its outcome makes the client, or not; the next pause follows
  // either way and does nothing once a client exists.
  if (!clients_.contains(peer_id)) ScheduleRelinkLocked(peer_id);
}

std::chrono::steady_clock::time_point ClipboardSyncManager::LinkClock() const {
  return env_.link_clock ? env_.link_clock() : std::chrono::steady_clock::now();
}

bool ClipboardSyncManager::IsReconnecting(std::uint64_t peer_id) const {
  std::lock_guard lock(mutex_);
  return outages_.contains(peer_id);
}

std::optional<std::string> ClipboardSyncManager::GetClientAddress(std::uint64_t peer_id) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(peer_id);
  if (it == clients_.end()) return std::nullopt;
  return fmt::format("{}:{}", it->second.host, it->second.port);
}

void ClipboardSyncManager::UpdatePeerStats(std::uint64_t peer_id,
                                           const std::optional<std::string>& address,
                                           const PeerDescription* description) {
  std::int64_t now = NowUnixMillis();
  std::lock_guard lock(mutex_);
  if (!stats_.contains(peer_id) && !MakeRoomForStatsLocked()) return;
  PeerStats& stats = stats_[peer_id];
  stats.peer_id = peer_id;
  stats.last_activity = now;
  if (stats.first_seen == 0) stats.first_seen = now;
  if (address) stats.address = *address;
  if (description) RecordPeerDescription(*description, stats);
}

bool ClipboardSyncManager::MakeRoomForStatsLocked() {
  if (stats_.size() < kMaxPeerStats) return true;
  // A linear scan, only when full: a few hundred records, at most once per new peer.
  auto victim = stats_.end();
  for (auto it = stats_.begin(); it != stats_.end(); ++it) {
    if (it->second.active_streams > 0 || clients_.contains(it->first)) continue;
    if (victim == stats_.end() || it->second.last_activity < victim->second.last_activity) {
      victim = it;
    }
  }
  if (victim == stats_.end()) return false;
  stats_.erase(victim);
  return true;
}

void ClipboardSyncManager::CountTransfer(std::uint64_t peer_id, bool sent) {
  std::int64_t now = NowUnixMillis();
  std::lock_guard lock(mutex_);
  auto it = stats_.find(peer_id);
  if (it == stats_.end()) return;
  ++(sent ? it->second.sent : it->second.received);
  it->second.last_activity = now;
}

void ClipboardSyncManager::AdjustActiveStreams(std::uint64_t peer_id, int delta) {
  std::lock_guard lock(mutex_);
  auto it = stats_.find(peer_id);
  if (it != stats_.end()) it->second.active_streams += delta;
}

std::vector<PeerStats> ClipboardSyncManager::GetPeerStats() const {
  std::lock_guard lock(mutex_);
  std::vector<PeerStats> out;
  out.reserve(stats_.size());
  for (const auto& [id, stats] : stats_) {
    out.push_back(stats);
    out.back().reconnecting = outages_.contains(id);
  }
  return out;
}

std::optional<int> ClipboardSyncManager::GetClientStrikes(std::uint64_t peer_id) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(peer_id);
  if (it == clients_.end()) return std::nullopt;
  return it->second.strikes;
}

std::size_t ClipboardSyncManager::GetPairingsRunning() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(pairings_running_);
}

std::size_t ClipboardSyncManager::GetClientCount() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

}  // namespace zelko
