/*
 * Builds the tray's native popup menu in two stages. BuildTrayMenu turns the entry tree into
 * MenuItemSpec values with wide captions and bitmap handles, and CreatePopMenu makes Win32 menus
 * from those, both recursing into children. The images must be made first, since the specs take
 * their handles from them. A command travels in its item's data field, from which SimpleWindow
 * reads it back by the chosen id.
 */
#include "win32/simple_window/tray_menu.h"

#include <uxtheme.h>

#include "common/logging.h"
#include "win32/os_access_win32/wide_text.h"
#include "win32/simple_window/resource_ids.h"

namespace zelko {

// The caller owns the returned bitmap. Null means that the icon, the bitmap or the drawing context
// could not be made.
HBITMAP MakeMenuImage(HINSTANCE instance, int icon_id, int size) {
  HICON icon = static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(icon_id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (!icon) return nullptr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = size;
  info.bmiHeader.biHeight = -size;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC dc = ::CreateCompatibleDC(screen);
  ::ReleaseDC(nullptr, screen);
  if (bitmap && dc) {
    HGDIOBJ old = ::SelectObject(dc, bitmap);
    RECT area{0, 0, size, size};
    // The buffered paint keeps the icon's alpha in the bitmap, which a plain draw onto a DIB
    // loses; where it is unavailable the plain draw still gives a picture.
    BP_PAINTPARAMS params{};
    params.cbSize = sizeof(params);
    // Clears the buffer first, so pixels the icon leaves untouched stay transparent.
    params.dwFlags = BPPF_ERASE;
    HDC buffer_dc = nullptr;
    HPAINTBUFFER buffer = ::BeginBufferedPaint(dc, &area, BPBF_DIB, &params, &buffer_dc);
    if (buffer) {
      ::DrawIconEx(buffer_dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
      ::EndBufferedPaint(buffer, TRUE);
    } else {
      ::DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
    }
    ::SelectObject(dc, old);
  } else if (bitmap) {
    ::DeleteObject(bitmap);
    // Without a context nothing was drawn, so the bitmap is dropped rather than returned blank.
    bitmap = nullptr;
  }
  if (dc) ::DeleteDC(dc);
  ::DestroyIcon(icon);
  return bitmap;
}

void TrayMenuImages::Make(HINSTANCE instance) {
  // The images are made once and reused at each opening, at the size measured then; one that
  // failed stays null.
  if (made) return;
  ::BufferedPaintInit();
  const int size = ::GetSystemMetrics(SM_CXSMICON);
  padlock = MakeMenuImage(instance, IDI_PADLOCK, size);
  update = MakeMenuImage(instance, IDI_UPDATE_ARROWS, size);
  windows = MakeMenuImage(instance, IDI_WINDOWS_LOGO, size);
  mac = MakeMenuImage(instance, IDI_MAC_LOGO, size);
  linux_logo = MakeMenuImage(instance, IDI_LINUX_LOGO, size);
  ::BufferedPaintUnInit();
  made = true;
}

namespace {

std::vector<MenuItemSpec> ToSpecs(const std::vector<TrayMenuEntry>& entries,
                                  const TrayMenuImages& images) {
  std::vector<MenuItemSpec> items;
  items.reserve(entries.size());
  for (const auto& entry : entries) {
    // A leaf has no children and yields an empty list, which ends the recursion.
    items.push_back({Utf8ToWide(entry.caption), images.For(entry.image), entry.checked,
                     entry.disabled, entry.command, ToSpecs(entry.children, images)});
  }
  return items;
}

}  // namespace

std::vector<MenuItemSpec> BuildTrayMenu(const TrayMenuState& state, const TrayMenuImages& images) {
  return ToSpecs(BuildTrayMenuEntries(state), images);
}

// The id counter is shared with the submenus, so ids are unique across the tree and a lookup by id
// finds one item. From 100, items A, B (with child C) and D get 100, 101, 102 and 103.
HMENU CreatePopMenu(const std::vector<MenuItemSpec>& items, UINT& running_id) {
  HMENU menu = ::CreatePopupMenu();
  if (!menu) return nullptr;
  UINT position = 0;
  for (const auto& item : items) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_ID | MIIM_FTYPE;
    info.wID = running_id++;
    std::wstring caption = item.caption;
    if (item.caption == L"-") {
      info.fType = MFT_SEPARATOR;
    } else {
      info.fMask |= MIIM_STRING | MIIM_DATA | MIIM_STATE;
      info.fType = MFT_STRING;
      info.dwTypeData = caption.data();
      info.dwItemData = static_cast<ULONG_PTR>(item.command);
      // Greyed, not only inert: a peer being linked again must look unlike a linked one.
      info.fState =
          (item.disabled ? MFS_GRAYED : MFS_ENABLED) | (item.checked ? MFS_CHECKED : MFS_UNCHECKED);
      if (item.image) {
        info.fMask |= MIIM_BITMAP;
        info.hbmpItem = item.image;
      }
      if (!item.children.empty()) {
        info.fMask |= MIIM_SUBMENU;
        info.hSubMenu = CreatePopMenu(item.children, running_id);
      }
    }
    if (!::InsertMenuItemW(menu, position, TRUE, &info)) {
      LOG_ERROR("InsertMenuItemW failed, error={}", ::GetLastError());
      // A menu destroys only the submenus attached to it, so one whose item was refused is
      // destroyed here.
      if (info.hSubMenu) ::DestroyMenu(info.hSubMenu);
      continue;
    }
    // Advances only after a successful insert, so a refused item leaves no gap.
    ++position;
  }
  return menu;
}

}  // namespace zelko
