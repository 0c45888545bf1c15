#pragma once

// What the program knows about a peer, in its own terms: the wire mapping fills these from the
// peers' messages, the sync manager keeps them, the tray shows them.

#include <cstdint>
#include <string>

#include "common/peer_system.h"
#include "discovery/peer_description.h"

namespace zelko {

struct PeerStats {
  std::uint32_t capabilities = 0;  // every wire capability bit ever advertised
  std::string address;
  int port = 0;
  PeerSystem system = PeerSystem::kUnknown;
  std::string device_name;
  std::string user_name;
  std::int64_t first_seen = 0;  // ms since 1970
  std::int64_t last_activity = 0;
  std::int64_t sent = 0;
  std::int64_t received = 0;
  std::int32_t active_streams = 0;
  std::uint64_t peer_id = 0;
  // Linked by pinned keys (a paired computer), not by the shared key and a PIN token.
  bool verified = false;
  // The link was lost and is being made again (filled by GetPeerStats).
  bool reconnecting = false;
};

// Records what a peer said of itself: the port it gave, the capabilities ever advertised (known
// bits only), and its names and system where given; what it left out keeps the earlier value.
void RecordPeerDescription(const PeerDescription& description, PeerStats& stats);

}  // namespace zelko
