/*
 * Assembles what this computer tells peers about itself and derives its peer id. DescribeSelf
 * gathers the values from the manager and its environment, and SelfDescriptionToWire turns them
 * into the message, in short or full form.
 */
#include "sync/self_description.h"

#include "common/text.h"
#include "sync/clipboard_sync_manager.h"
#include "sync/wire_mapping.h"

namespace zelko {

std::uint32_t AdvertisedCapabilities(std::uint32_t link, std::uint32_t clipboard_capabilities) {
  return CapabilitiesFromLink(link) & clipboard_capabilities;
}

PeerDescription DescribeSelf(const ClipboardSyncManager& manager, std::uint16_t port) {
  const SyncEnvironment& env = manager.environment();
  PeerDescription self;
  self.peer_id = manager.GetSelfPeerId();
  self.capabilities =
      AdvertisedCapabilities(env.config->GetLink(), env.clipboard->GetCapabilities());
  self.port = port;
  self.system = env.self_system;
  self.device_name = manager.computer_name();
  self.user_name = manager.user_name();
  return self;
}

clipboardsync::PeerInfo SelfDescriptionToWire(const PeerDescription& self,
                                              SelfDescriptionForm form) {
  clipboardsync::PeerInfo info;
  info.set_peer_id(self.peer_id);
  info.set_capabilities(self.capabilities);
  info.set_port(self.port);
  // The short form leaves these fields unset. RecordPeerDescription keeps what it already knows
  // when a name is empty or the system unknown, so a short description does not erase a full one.
  if (form == SelfDescriptionForm::kFull) {
    info.set_system_type(PeerSystemToWire(self.system));
    info.set_device_name(SanitizeUtf8(self.device_name));
    info.set_user_name(SanitizeUtf8(self.user_name));
  }
  return info;
}

std::uint64_t ComputeSelfPeerId(const std::vector<std::array<std::uint8_t, 6>>& adapters,
                                std::string_view computer_name) {
  std::uint64_t hash = kFnv1aOffsetBasis;
  for (const auto& address : adapters) {
    // Each hash seeds the next, so the same adapters in another order give another id.
    hash = Fnv1a64(std::string_view(reinterpret_cast<const char*>(address.data()), address.size()),
                   hash);
  }
  return Fnv1a64(computer_name, hash);
}

}  // namespace zelko
