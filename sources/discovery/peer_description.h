#pragma once

#include <cstdint>
#include <string>

#include "common/peer_system.h"

namespace zelko {

// How a peer (or this computer) describes itself: the wire's PeerInfo, read or to be sent.
struct PeerDescription {
  std::uint64_t peer_id = 0;
  std::uint32_t capabilities = 0;  // wire capability bits
  std::uint32_t port = 0;
  PeerSystem system = PeerSystem::kUnknown;
  std::string device_name;
  std::string user_name;
};

}  // namespace zelko
