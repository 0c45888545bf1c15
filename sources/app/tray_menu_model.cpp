#include "app/tray_menu_model.h"

#include <fmt/format.h>

namespace zelko {
namespace {

TrayImage ImageOf(PeerSystem system) {
  switch (system) {
    case PeerSystem::kWindows:
      return TrayImage::kWindows;
    case PeerSystem::kMacOS:
      return TrayImage::kMac;
    case PeerSystem::kLinux:
      return TrayImage::kLinux;
    case PeerSystem::kUnknown:
      break;
  }
  return TrayImage::kNone;
}

TrayMenuEntry UpdateEntry(const TrayMenuState& state) {
  TrayMenuEntry update;
  update.command = CMD_CHECK_UPDATES;
  switch (state.update_state) {
    case UpdateState::Idle:
      update.caption = "Check for Updates";
      break;
    case UpdateState::Checking:
      update.caption = "Checking for Updates...";
      update.disabled = true;
      break;
    case UpdateState::UpdateFound:
      update.caption = fmt::format("Found new version {}!", state.update_version);
      update.command = CMD_SHOW_UPDATE;
      update.image = TrayImage::kUpdate;
      break;
    case UpdateState::Updating:
      update.caption = "Updating...";
      update.disabled = true;
      break;
    case UpdateState::Uninitialized:
      update.disabled = true;
      break;
  }
  return update;
}

}  // namespace

// A peer's name as menu text: menus take "&" as the mark of a shortcut letter and a tab as the
// start of a shortcut column, and a name comes from the peer.
static std::string MenuText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') {
      out += "&&";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<TrayPeerEntry> TrayPeersFrom(const std::vector<PeerStats>& stats) {
  std::vector<TrayPeerEntry> peers;
  for (const PeerStats& peer : stats) {
    // A peer still subscribed to us while our own link to it is down counts as reconnecting:
    // what it copies no longer reaches it from here.
    if (peer.active_streams <= 0 && !peer.reconnecting) continue;
    peers.push_back({peer.user_name, peer.address, peer.sent, peer.received, peer.system,
                     peer.verified, peer.reconnecting});
  }
  return peers;
}

std::vector<TrayMenuEntry> BuildTrayMenuEntries(const TrayMenuState& state) {
  TrayMenuEntry separator;
  separator.caption = "-";
  std::vector<TrayMenuEntry> items;
  items.push_back({"Configure", TrayImage::kPadlock, false, false, CMD_CONFIGURE, {}});
  items.push_back(separator);
  TrayMenuEntry peers;
  peers.caption = "Peers";
  for (const auto& peer : state.active_peers) {
    TrayMenuEntry entry;
    entry.caption = fmt::format("{}@{} (\u2191{} \u2193{})", MenuText(peer.user_name), peer.address,
                                peer.sent, peer.received);
    // Linked by the shared key: anyone holding the PIN could be on the other end, and the
    // user should be able to tell such a link from a paired one.
    if (!peer.verified) entry.caption += " (not verified)";
    // Greyed: nothing crosses until the link is back.
    if (peer.reconnecting) {
      entry.caption += " (reconnecting)";
      entry.disabled = true;
    }
    entry.command = CMD_PEER;
    entry.image = ImageOf(peer.system);
    peers.children.push_back(std::move(entry));
  }
  items.push_back(std::move(peers));
  items.push_back(separator);
  items.push_back({"Start at Login",
                   TrayImage::kNone,
                   state.start_at_login,
                   false,
                   state.start_at_login ? CMD_LOGIN_OFF : CMD_LOGIN_ON,
                   {}});
  items.push_back(UpdateEntry(state));
  items.push_back({"About", TrayImage::kNone, false, false, CMD_ABOUT, {}});
  items.push_back(separator);
  items.push_back({"Exit", TrayImage::kNone, false, false, CMD_EXIT, {}});
  return items;
}

void RunTrayCommand(std::int64_t command, const TrayActions& actions,
                    const TrayCommandTargets& targets) {
  auto call = [](const std::function<void()>& target) {
    if (target) target();
  };
  auto update_state = [&] {
    return actions.menu_state ? actions.menu_state().update_state : UpdateState::Uninitialized;
  };
  switch (command) {
    case CMD_CONFIGURE:
      call(targets.open_configure);
      break;
    case CMD_CHECK_UPDATES:
      if (update_state() == UpdateState::Idle) call(actions.check_updates);
      break;
    case CMD_SHOW_UPDATE:
      if (update_state() == UpdateState::UpdateFound) call(targets.open_update);
      break;
    case CMD_ABOUT:
      call(targets.open_about);
      break;
    case CMD_LOGIN_ON:
    case CMD_LOGIN_OFF:
      if (actions.set_start_at_login) actions.set_start_at_login(command == CMD_LOGIN_ON);
      break;
    case CMD_EXIT:
      call(targets.close);
      break;
    default:
      break;
  }
}

}  // namespace zelko
