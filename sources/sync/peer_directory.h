#pragma once

#include <cstdint>
#include <string>

namespace zelko {

// Where discovered peers are reported. The sync manager implements it; LAN discovery only
// needs this much of it.
class PeerDirectory {
 public:
  virtual ~PeerDirectory() = default;
  virtual std::uint64_t GetSelfPeerId() const = 0;
  virtual std::uint16_t GetServerPort() const = 0;
  virtual bool IsRunning() const = 0;
  // source: 0 LAN discovery, 1 the sync server (a subscriber).
  virtual void NotifyNewPeerFound(std::uint64_t peer_id, const std::string& host, int port,
                                  int source) = 0;
};

inline constexpr std::uint16_t kSyncServerPort = 59966;

}  // namespace zelko
