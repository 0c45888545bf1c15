#include "linux/simple_window/tray_menu.h"

#include <fmt/format.h>

#include <QMenu>

#include "linux/simple_window/icons.h"

namespace zelko {

TrayMenuImages TrayMenuImages::Make(int size) {
  return {PadlockImage(size), UpdateArrowsImage(size), WindowsLogoImage(size), MacLogoImage(size),
          LinuxLogoImage(size)};
}

std::vector<MenuItemSpec> BuildTrayMenu(const TrayMenuState& state, const TrayMenuImages& images) {
  MenuItemSpec separator;
  separator.caption = QStringLiteral("-");
  std::vector<MenuItemSpec> items;
  items.push_back({QStringLiteral("Configure"), images.padlock, false, false, CMD_CONFIGURE, {}});
  items.push_back(separator);

  MenuItemSpec peers;
  peers.caption = QStringLiteral("Peers");
  for (const auto& peer : state.active_peers) {
    MenuItemSpec entry;
    entry.caption = QString::fromStdString(fmt::format("{}@{} (\u2191{} \u2193{})", peer.user_name,
                                                       peer.address, peer.sent, peer.received));
    entry.command = CMD_PEER;
    switch (peer.system) {
      case PeerSystem::kWindows:
        entry.image = images.windows;
        break;
      case PeerSystem::kMacOS:
        entry.image = images.mac;
        break;
      case PeerSystem::kLinux:
        entry.image = images.linux_logo;
        break;
      case PeerSystem::kUnknown:
        break;
    }
    peers.children.push_back(std::move(entry));
  }
  items.push_back(std::move(peers));
  items.push_back(separator);

  items.push_back({QStringLiteral("Start at Login"),
                   {},
                   state.start_at_login,
                   false,
                   state.start_at_login ? CMD_LOGIN_OFF : CMD_LOGIN_ON,
                   {}});

  MenuItemSpec update;
  update.command = CMD_CHECK_UPDATES;
  switch (state.update_state) {
    case UpdateState::Idle:
      update.caption = QStringLiteral("Check for Updates");
      break;
    case UpdateState::Checking:
      update.caption = QStringLiteral("Checking for Updates...");
      update.disabled = true;
      break;
    case UpdateState::UpdateFound:
      update.caption =
          QString::fromStdString(fmt::format("Found new version {}!", state.update_version));
      update.command = CMD_SHOW_UPDATE;
      update.image = images.update;
      break;
    case UpdateState::Updating:
      update.caption = QStringLiteral("Updating...");
      update.disabled = true;
      break;
    case UpdateState::Uninitialized:
      update.disabled = true;
      break;
  }
  items.push_back(std::move(update));
  items.push_back({QStringLiteral("About"), {}, false, false, CMD_ABOUT, {}});
  items.push_back(separator);
  items.push_back({QStringLiteral("Exit"), {}, false, false, CMD_EXIT, {}});
  return items;
}

QMenu* CreatePopMenu(const std::vector<MenuItemSpec>& items, int& running_id, QWidget* parent) {
  auto* menu = new QMenu(parent);
  for (const auto& item : items) {
    const int id = running_id++;
    if (item.caption == QStringLiteral("-")) {
      menu->addSeparator()->setProperty("zelko_id", id);
      continue;
    }
    QAction* action;
    if (!item.children.empty()) {
      QMenu* sub = CreatePopMenu(item.children, running_id, menu);
      sub->setTitle(item.caption);
      action = menu->addMenu(sub);
    } else {
      action = menu->addAction(item.caption);
    }
    action->setProperty("zelko_id", id);
    action->setData(QVariant::fromValue<qlonglong>(item.command));
    if (!item.image.isNull()) action->setIcon(QIcon(item.image));
    action->setEnabled(!item.disabled);
    if (item.checked) {
      action->setCheckable(true);
      action->setChecked(true);
    }
  }
  return menu;
}

}  // namespace zelko
