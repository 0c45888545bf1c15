#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clipboard/access_key_registry.h"
#include "clipboard/clipboard_instance.h"
#include "common/peer_system.h"
#include "config/config_manager.h"
#include "discovery/peer_directory.h"
#include "trust/identity.h"

namespace zelko {

// What the sync manager works with. The application passes its process-wide objects and keeps
// the defaults; tests build several managers in one process with their own clipboards, names
// and loopback ports.
struct SyncEnvironment {
  ConfigManager* config = nullptr;
  ClipboardInstance* clipboard = nullptr;
  AccessKeyRegistry* access_keys = nullptr;
  // 0 lets the system pick a free port (tests only); the program always uses 59966.
  std::uint16_t port = kSyncServerPort;
  std::string listen_address = "0.0.0.0";
  // Unset: the system's names.
  std::optional<std::string> computer_name;
  std::optional<std::string> user_name;
  // What this computer tells its peers it runs; the entry point of each platform sets it.
  PeerSystem self_system = PeerSystem::kUnknown;
  // This install's key (the application loads or makes it). Unset: a key of the manager's
  // own, for as long as it lives (tests).
  std::shared_ptr<const Identity> identity;
  // Where the pins of paired computers are kept. Unset: in memory only (tests).
  SettingsStore* trust_settings = nullptr;
  // How a dead link is noticed; tests shorten them. A connection whose ping goes unanswered
  // this long is closed (both ends ping), a probe or a body read gives up after call_deadline,
  // and an event whose write has not completed after write_bound (plus 1 s per 256 KiB of it)
  // ends its stream.
  std::chrono::milliseconds keepalive_timeout{24000};
  std::chrono::milliseconds call_deadline{10000};
  std::chrono::milliseconds write_bound{30000};
  // What the giving up on a lost peer is timed by (unset: the steady clock); tests move it on.
  std::function<std::chrono::steady_clock::time_point()> link_clock;
};

}  // namespace zelko
