#pragma once

// What the tray shows and what its commands do, filled by the application at start-up and read
// by each platform's tray. Plain data: the platform turns it into its own menu items.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/peer_system.h"
#include "update/app_update_manager.h"

namespace zelko {

// One peer this computer streams with, or whose lost link is being made again, as the peers
// submenu lists it.
struct TrayPeerEntry {
  std::string user_name;
  std::string address;
  std::int64_t sent = 0;
  std::int64_t received = 0;
  PeerSystem system = PeerSystem::kUnknown;
  // Linked by pinned keys after pairing; false: an older peer linked by the shared key.
  bool verified = false;
  // The link was lost and is being made again: shown greyed until it is back.
  bool reconnecting = false;
};

// What the menu shows, read afresh at every opening.
struct TrayMenuState {
  std::vector<TrayPeerEntry> active_peers;
  bool start_at_login = false;
  UpdateState update_state = UpdateState::Uninitialized;
  std::string update_version;
};

// What the tray needs from the rest of the program.
struct TrayActions {
  std::function<TrayMenuState()> menu_state;
  std::function<void()> check_updates;   // only called while the update state is idle
  std::function<void()> install_update;  // "Install Update" in the update dialog
  std::function<std::string()> update_release_notes;
  std::function<bool(bool)> set_start_at_login;
  // The peer addresses that failed their last attempt, for the Configure dialog ("" when none).
  std::function<std::string()> manual_peer_problems;
  // This computer's key as people compare it (the About dialog): ShortCode of its fingerprint.
  std::function<std::string()> own_key_code;
  // Whether an older peer with this PIN was refused since the start because "Link with
  // computers that cannot verify the PIN" is off (the Configure dialog's status line).
  std::function<bool()> older_peers_refused;
};

// What the Configure dialog says while older peers are refused, on every platform.
inline constexpr char kOlderPeersRefusedNotice[] =
    "A computer with this PIN cannot verify it (an older version). Turn on \"Link with "
    "computers that cannot verify the PIN\" to link with it.";

}  // namespace zelko
