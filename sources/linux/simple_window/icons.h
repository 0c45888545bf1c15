#pragma once

#include <QIcon>
#include <QPixmap>

namespace zelko {

// The program's own artwork, drawn at run time so it is sharp at every size and carries
// transparency.
QIcon ApplicationIcon();
QPixmap PadlockImage(int size);
QPixmap UpdateArrowsImage(int size);
QPixmap WindowsLogoImage(int size);
QPixmap MacLogoImage(int size);
QPixmap LinuxLogoImage(int size);

}  // namespace zelko
