#pragma once

#include <QPixmap>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

class QMenu;
class QWidget;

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

// One menu item; the caption "-" is a separator, non-empty children make a submenu.
struct MenuItemSpec {
  QString caption;
  QPixmap image;
  bool checked = false;
  bool disabled = false;
  std::int64_t command = 0;
  std::vector<MenuItemSpec> children;
};

// What the menu shows, read afresh at every opening.
struct TrayPeerEntry {
  std::string user_name;
  std::string address;
  std::int64_t sent = 0;
  std::int64_t received = 0;
  int system = 0;  // 1 Windows, 2 macOS, 3 Linux, 0 unknown
};

// Mirrors the update manager's states: 0 uninitialised, 1 idle, 2 checking, 3 update found,
// 4 updating.
struct TrayMenuState {
  std::vector<TrayPeerEntry> active_peers;
  bool start_at_login = false;
  int update_state = 0;
  std::string update_version;
};

struct TrayMenuImages {
  QPixmap padlock, update, windows, mac, linux_logo;
  static TrayMenuImages Make(int size);
};

std::vector<MenuItemSpec> BuildTrayMenu(const TrayMenuState& state, const TrayMenuImages& images);

// Builds a popup menu; every item takes the next value of `running_id`, depth first. Each
// action carries its command as data.
QMenu* CreatePopMenu(const std::vector<MenuItemSpec>& items, int& running_id,
                     QWidget* parent = nullptr);

}  // namespace zelko
