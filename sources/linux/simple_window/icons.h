#pragma once

#include <QIcon>
#include <QPixmap>

namespace zelko {

// The program's own artwork, with transparency: drawn while building at the sizes the tray,
// menus and dialogs use (the same drawings as the Windows build's icons), so each of those
// sizes is sharp; any other size is scaled from the next larger drawing.
QIcon ApplicationIcon();
QPixmap PadlockImage(int size);
QPixmap UpdateArrowsImage(int size);
QPixmap WindowsLogoImage(int size);
QPixmap MacLogoImage(int size);
QPixmap LinuxLogoImage(int size);

}  // namespace zelko
