#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "clipboardsync.pb.h"
#include "sync/peer_stats.h"

namespace zelko {

class ClipboardSyncManager;

enum class SelfDescriptionForm {
  kShort,  // peer id, capabilities, port: what a subscription carries
  kFull,   // plus system type, computer name and user name: the QueryInfo answer
};

// The wire capabilities this computer offers: the kinds the "link" bits enable that the
// clipboard can carry (`clipboard_capabilities` in the wire layout).
std::uint32_t AdvertisedCapabilities(std::uint32_t link, std::uint32_t clipboard_capabilities);

// What this computer tells its peers: the manager's peer id, names and system, the
// capabilities its link and clipboard allow, and `port`.
PeerDescription DescribeSelf(const ClipboardSyncManager& manager, std::uint16_t port);

// The PeerInfo of `self` in `form`. Host and user names are bytes to the system; the wire's
// string fields must be UTF-8, so they are sent repaired.
clipboardsync::PeerInfo SelfDescriptionToWire(const PeerDescription& self,
                                              SelfDescriptionForm form);

inline clipboardsync::PeerInfo BuildSelfDescription(const ClipboardSyncManager& manager,
                                                    std::uint16_t port, SelfDescriptionForm form) {
  return SelfDescriptionToWire(DescribeSelf(manager, port), form);
}

// 64-bit FNV-1a over the Ethernet adapters' addresses (in order) and the computer name. Stable
// for one machine; two managers in one process differ by their names.
std::uint64_t ComputeSelfPeerId(const std::vector<std::array<std::uint8_t, 6>>& adapters,
                                std::string_view computer_name);

}  // namespace zelko
