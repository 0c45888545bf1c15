/*
 * Builds the callbacks that carry the prober's lookups, queries and finds to the platform's
 * resolver and the sync manager.
 */
#include "app/manual_peer_hooks.h"

#include <utility>

#include "discovery/peer_directory.h"
#include "platform/network.h"
#include "sync/clipboard_sync_manager.h"

namespace zelko {

ManualPeerHooks ManualPeerHooksFor(ClipboardSyncManager& manager,
                                   std::function<std::string()> entries) {
  ManualPeerHooks hooks;
  hooks.resolve = [](std::string_view host) { return ResolveIPv4(host); };
  // Holds the manager by reference, as the next two hooks do, so it must outlive them; Application
  // destroys the prober first.
  hooks.query = [&manager](const std::string& host, int port,
                           std::function<void(std::optional<PeerDescription>)> done) {
    manager.AsyncQueryPeerAt(host, port, std::move(done));
  };
  // Tests for presence, not the count: a client with 0 strikes still counts.
  hooks.has_client = [&manager](std::uint64_t peer_id) {
    return manager.GetClientStrikes(peer_id).has_value();
  };
  hooks.report = [&manager](std::uint64_t peer_id, const std::string& host, int port) {
    manager.NotifyNewPeerFound(peer_id, host, port, PeerSource::kManual);
  };
  hooks.entries = std::move(entries);
  hooks.self_peer_id = manager.GetSelfPeerId();
  hooks.default_port = kSyncServerPort;
  return hooks;
}

}  // namespace zelko
