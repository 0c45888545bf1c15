#include "sync/self_description.h"

#include "common/text.h"
#include "config/config_manager.h"
#include "sync/clipboard_sync_manager.h"

namespace zelko {

std::uint32_t AdvertisedCapabilities(std::uint32_t link, std::uint32_t clipboard_capabilities) {
  std::uint32_t caps = 0;
  if ((link & kLinkText) && (clipboard_capabilities & clipboardsync::PEER_CAPBILITIES_CB_TEXT)) {
    caps |= clipboardsync::PEER_CAPBILITIES_CB_TEXT;
  }
  if ((link & kLinkImage) && (clipboard_capabilities & clipboardsync::PEER_CAPBILITIES_CB_IMAGE)) {
    caps |= clipboardsync::PEER_CAPBILITIES_CB_IMAGE;
  }
  if ((link & kLinkAudio) && (clipboard_capabilities & clipboardsync::PEER_CAPBILITIES_CB_AUDIO)) {
    caps |= clipboardsync::PEER_CAPBILITIES_CB_AUDIO;
  }
  if ((link & kLinkFile) && (clipboard_capabilities & clipboardsync::PEER_CAPBILITIES_CB_FILE)) {
    caps |= clipboardsync::PEER_CAPBILITIES_CB_FILE;
  }
  return caps;
}

clipboardsync::PeerInfo BuildSelfDescription(const ClipboardSyncManager& manager,
                                             std::uint16_t port, SelfDescriptionForm form) {
  const SyncEnvironment& env = manager.environment();
  clipboardsync::PeerInfo info;
  info.set_peer_id(manager.GetSelfPeerId());
  info.set_capabilities(
      AdvertisedCapabilities(env.config->GetLink(), env.clipboard->GetCapabilities()));
  info.set_port(port);
  if (form == SelfDescriptionForm::kFull) {
    info.set_system_type(clipboardsync::SYSTEM_TYPE_LINUX);
    // Host and user names are bytes to the system; the wire's string fields must be UTF-8.
    info.set_device_name(SanitizeUtf8(manager.computer_name()));
    info.set_user_name(SanitizeUtf8(manager.user_name()));
  }
  return info;
}

std::uint64_t ComputeSelfPeerId(const std::vector<std::array<std::uint8_t, 6>>& adapters,
                                std::string_view computer_name) {
  std::uint64_t hash = kFnv1aOffsetBasis;
  for (const auto& address : adapters) {
    hash = Fnv1a64(std::string_view(reinterpret_cast<const char*>(address.data()), address.size()),
                   hash);
  }
  return Fnv1a64(computer_name, hash);
}

}  // namespace zelko
