#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/tray_actions.h"
#include "app/tray_menu_model.h"

namespace zelko {

// The first identifier of the menu's items.
inline constexpr UINT kFirstMenuItemId = 4096;

// One menu item; the caption "-" is a separator, non-empty children make a submenu.
struct MenuItemSpec {
  std::wstring caption;
  HBITMAP image = nullptr;
  bool checked = false;
  bool disabled = false;
  std::int64_t command = 0;
  std::vector<MenuItemSpec> children;
};

// The pictures beside menu items, made once and kept for the life of the process. A picture
// that could not be made is null: its item has none.
struct TrayMenuImages : TrayPictures<HBITMAP> {
  bool made = false;

  // Loads the icons from `instance`'s resources, at the system's small-icon size.
  void Make(HINSTANCE instance);
};

// A 32-bit top-down bitmap of `size` pixels with icon `icon_id` drawn in it with its alpha
// channel; null on failure.
HBITMAP MakeMenuImage(HINSTANCE instance, int icon_id, int size);

std::vector<MenuItemSpec> BuildTrayMenu(const TrayMenuState& state, const TrayMenuImages& images);

// Builds a popup menu; every item takes the next value of `running_id`, depth first (an item
// with children before its children). Each item carries its command as item data.
HMENU CreatePopMenu(const std::vector<MenuItemSpec>& items, UINT& running_id);

}  // namespace zelko
