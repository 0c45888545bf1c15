#pragma once

#include <QPixmap>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "app/tray_actions.h"
#include "app/tray_menu_model.h"

class QMenu;
class QWidget;

namespace zelko {

// One menu item; the caption "-" is a separator, non-empty children make a submenu.
struct MenuItemSpec {
  QString caption;
  QPixmap image;
  bool checked = false;
  bool disabled = false;
  std::int64_t command = 0;
  std::vector<MenuItemSpec> children;
};

struct TrayMenuImages : TrayPictures<QPixmap> {
  static TrayMenuImages Make(int size);
};

std::vector<MenuItemSpec> BuildTrayMenu(const TrayMenuState& state, const TrayMenuImages& images);

// Builds a popup menu; every item takes the next value of `running_id`, depth first. Each
// action carries its command as data.
QMenu* CreatePopMenu(const std::vector<MenuItemSpec>& items, int& running_id,
                     QWidget* parent = nullptr);

}  // namespace zelko
