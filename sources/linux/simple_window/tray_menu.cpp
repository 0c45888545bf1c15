/*
 * Turns the tray menu's entries into a Qt menu in two steps: BuildTrayMenu pairs each entry with
 * its picture, and CreatePopMenu makes the widgets. Both recurse into children, so submenus may
 * nest.
 */
#include "linux/simple_window/tray_menu.h"

#include <QMenu>

#include "linux/simple_window/icons.h"

namespace zelko {

TrayMenuImages TrayMenuImages::Make(int size) {
  TrayMenuImages images;
  images.padlock = PadlockImage(size);
  images.update = UpdateArrowsImage(size);
  images.windows = WindowsLogoImage(size);
  images.mac = MacLogoImage(size);
  images.linux_logo = LinuxLogoImage(size);
  return images;
}

namespace {

std::vector<MenuItemSpec> ToSpecs(const std::vector<TrayMenuEntry>& entries,
                                  const TrayMenuImages& images) {
  std::vector<MenuItemSpec> items;
  items.reserve(entries.size());
  for (const auto& entry : entries) {
    items.push_back({QString::fromStdString(entry.caption), images.For(entry.image), entry.checked,
                     entry.disabled, entry.command, ToSpecs(entry.children, images)});
  }
  return items;
}

}  // namespace

std::vector<MenuItemSpec> BuildTrayMenu(const TrayMenuState& state, const TrayMenuImages& images) {
  return ToSpecs(BuildTrayMenuEntries(state), images);
}

// With no parent the caller owns the returned menu; submenus are children of their menu and are
// deleted with it.
QMenu* CreatePopMenu(const std::vector<MenuItemSpec>& items, int& running_id, QWidget* parent) {
  auto* menu = new QMenu(parent);
  for (const auto& item : items) {
    // Taken before the children are built, and by separators too: from 4096, a plain item gets
    // 4096, a submenu 4097, its only child 4098 and the next item 4099.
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
    // Only checked items become checkable, so the others show no empty check box.
    if (item.checked) {
      action->setCheckable(true);
      action->setChecked(true);
    }
  }
  return menu;
}

}  // namespace zelko
