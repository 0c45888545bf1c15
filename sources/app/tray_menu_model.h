#pragma once

// The tray menu as plain data, the same on every platform: which items, in which order, with
// which state and command, and what a chosen command does. Each platform turns the items into
// its own menu and gives the pictures for the image kinds.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/tray_actions.h"
#include "sync/peer_stats.h"

namespace zelko {

enum TrayCommand : std::int64_t {
  CMD_CONFIGURE = 8193,
  CMD_PEER = 8194,
  CMD_CHECK_UPDATES = 8195,
  CMD_SHOW_UPDATE = 8196,
  CMD_ABOUT = 8197,
  CMD_LOGIN_ON = 8198,
  CMD_LOGIN_OFF = 8199,
  CMD_EXIT = 8200,
};

enum class TrayImage { kNone, kPadlock, kUpdate, kWindows, kMac, kLinux };

// One platform's pictures for the image kinds.
template <typename Picture>
struct TrayPictures {
  Picture padlock{};
  Picture update{};
  Picture windows{};
  Picture mac{};
  Picture linux_logo{};

  Picture For(TrayImage image) const {
    switch (image) {
      case TrayImage::kPadlock:
        return padlock;
      case TrayImage::kUpdate:
        return update;
      case TrayImage::kWindows:
        return windows;
      case TrayImage::kMac:
        return mac;
      case TrayImage::kLinux:
        return linux_logo;
      case TrayImage::kNone:
        break;
    }
    return Picture{};
  }
};

// One item; the caption "-" is a separator, non-empty children make a submenu. Captions are
// UTF-8.
struct TrayMenuEntry {
  std::string caption;
  TrayImage image = TrayImage::kNone;
  bool checked = false;
  bool disabled = false;
  std::int64_t command = 0;
  std::vector<TrayMenuEntry> children;
};

// The peers the menu lists, in the order of `stats`: those whose link is up (a stream either way)
// and those whose lost link is being made again; a peer given up or never linked is left out.
std::vector<TrayPeerEntry> TrayPeersFrom(const std::vector<PeerStats>& stats);

// The menu for the state read at this opening.
std::vector<TrayMenuEntry> BuildTrayMenuEntries(const TrayMenuState& state);

// What the platform's window does for the commands that reach it.
struct TrayCommandTargets {
  std::function<void()> open_configure;
  std::function<void()> open_update;
  std::function<void()> open_about;
  std::function<void()> close;
};

// Runs a chosen command, after the menu has closed. Commands that no longer fit the update
// state (it may change while the menu is open) and unknown values do nothing.
void RunTrayCommand(std::int64_t command, const TrayActions& actions,
                    const TrayCommandTargets& targets);

}  // namespace zelko
