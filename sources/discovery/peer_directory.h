#pragma once

#include <cstdint>
#include <string>

namespace zelko {

// Where a peer report comes from. The numbers are the ones logs and earlier builds used.
enum class PeerSource : int {
  kDiscovery = 0,   // LAN discovery: a verified announcement
  kSubscriber = 1,  // the sync server: a peer subscribed to this computer
  kManual = 2,      // an address the user gave ("peers" setting)
};

// Where discovered peers are reported. The sync manager implements it; LAN discovery only
// needs this much of it.
class PeerDirectory {
 public:
  virtual ~PeerDirectory() = default;
  virtual std::uint64_t GetSelfPeerId() const = 0;
  virtual std::uint16_t GetServerPort() const = 0;
  virtual bool IsRunning() const = 0;
  virtual void NotifyNewPeerFound(std::uint64_t peer_id, const std::string& host, int port,
                                  PeerSource source) = 0;
};

inline constexpr std::uint16_t kSyncServerPort = 59966;

}  // namespace zelko
