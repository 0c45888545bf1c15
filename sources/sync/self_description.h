#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "clipboardsync.pb.h"

namespace zelko {

class ClipboardSyncManager;

enum class SelfDescriptionForm {
  kShort,  // peer id, capabilities, port: what a subscription carries
  kFull,   // plus system type, computer name and user name: the QueryInfo answer
};

// The wire capabilities this computer offers: the "link" bits (1 text, 2 image, 4 file,
// 8 audio) that the clipboard can carry (wire layout: 1 text, 2 image, 4 audio, 8 file).
std::uint32_t AdvertisedCapabilities(std::uint32_t link, std::uint32_t clipboard_capabilities);

clipboardsync::PeerInfo BuildSelfDescription(const ClipboardSyncManager& manager,
                                             std::uint16_t port, SelfDescriptionForm form);

// 64-bit FNV-1a over the Ethernet adapters' addresses (in order) and the computer name. Stable
// for one machine; two managers in one process differ by their names.
std::uint64_t ComputeSelfPeerId(const std::vector<std::array<std::uint8_t, 6>>& adapters,
                                std::string_view computer_name);

}  // namespace zelko
