#include "sync/clipboard_sync_manager.h"

#include <chrono>

#include "common/logging.h"
#include "common/time_util.h"
#include "platform/system_names.h"
#include "sync/cb_sync_peer_client_impl.h"
#include "sync/cb_sync_peer_server_impl.h"
#include "sync/channel_reaper.h"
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

}  // namespace

ClipboardSyncManager::ClipboardSyncManager(SyncEnvironment environment)
    : env_(std::move(environment)),
      computer_name_(env_.computer_name ? *env_.computer_name : GetComputerNameUtf8()),
      user_name_(env_.user_name ? *env_.user_name : GetUserNameUtf8()),
      self_peer_id_(ComputeSelfPeerId(GetEthernetAdapterAddresses(), computer_name_)),
      tracker_(std::make_shared<RpcTracker>()),
      server_port_(env_.port) {
  LOG_INFO("ClipboardSyncManager: self peer id: {:x}", self_peer_id_);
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
  auto server = std::make_unique<CBSyncPeerServerImpl>(*this, pin_, env_.port, env_.listen_address);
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
  return true;
}

void ClipboardSyncManager::Stop() {
  std::unique_ptr<CBSyncPeerServerImpl> server;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    server = std::move(server_);
    server_held_ = false;
  }
  if (server) server->StopServer();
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
  std::lock_guard lock(mutex_);
  if (!running_) return;
  if (pin_.empty()) {
    LOG_ERROR("ClipboardSyncManager: no pwd");
    return;
  }
  if (clients_.contains(peer_id)) {
    LOG_WARN("ClipboardSyncManager: peer ({:x}) client already existed", peer_id);
    return;
  }
  if (clients_.size() >= kMaxLinkedPeers) {
    LOG_WARN("ClipboardSyncManager: too many peers, no client for {:x}", peer_id);
    return;
  }
  auto client =
      std::make_shared<CBSyncPeerClientImpl>(*this, pin_, peer_id, host, port, server_port_.load());
  if (!client->CreateChannel()) {
    LOG_ERROR("ClipboardSyncManager: unable to init a client for {:x}({:?}:{})", peer_id, host,
              port);
    return;
  }
  clients_[peer_id] = PeerClientEntry{client, host, port, 0};
  LOG_INFO("ClipboardSyncManager: created a client for peer {:x}({:?}:{}), try to sync...", peer_id,
           host, port);
  client->AsyncProbeAndRestart();
}

void ClipboardSyncManager::AsyncQueryPeerAt(
    const std::string& host, int port, std::function<void(std::optional<PeerDescription>)> done) {
  std::shared_ptr<CBSyncPeerClientImpl> client;
  {
    std::lock_guard lock(mutex_);
    if (running_ && !pin_.empty() && port > 0 && port <= 65535) {
      // Peer id 0: not yet known. The request's id is informational; servers answer for
      // themselves whatever it holds.
      client =
          std::make_shared<CBSyncPeerClientImpl>(*this, pin_, 0, host, port, server_port_.load());
      if (!client->CreateChannel()) client.reset();
    }
  }
  if (!client) {
    done(std::nullopt);
    return;
  }
  // The completion holds the client until the answer is in; its last reference hands the
  // channel to the reaper.
  client->AsyncReadPeerInfo(
      [client, done = std::move(done)](std::optional<PeerDescription> peer) mutable {
        done(std::move(peer));
        client.reset();
      });
}

void ClipboardSyncManager::NotifyPeerClientStatus(std::uint64_t peer_id, bool ok) {
  std::shared_ptr<CBSyncPeerClientImpl> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  auto it = clients_.find(peer_id);
  if (it == clients_.end()) return;
  if (!running_) {
    dropped = std::move(it->second.client);
    clients_.erase(it);
    return;
  }
  if (ok) {
    it->second.strikes = 0;
    return;
  }
  if (++it->second.strikes >= 3) {
    LOG_ERROR("ClipboardSyncManager: three strike out for client {:x}({:?}:{})", peer_id,
              it->second.host, it->second.port);
    dropped = std::move(it->second.client);
    clients_.erase(it);
    return;
  }
  it->second.client->AsyncProbeAndRestart();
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
  for (const auto& [id, stats] : stats_) out.push_back(stats);
  return out;
}

std::optional<int> ClipboardSyncManager::GetClientStrikes(std::uint64_t peer_id) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(peer_id);
  if (it == clients_.end()) return std::nullopt;
  return it->second.strikes;
}

std::size_t ClipboardSyncManager::GetClientCount() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

}  // namespace zelko
