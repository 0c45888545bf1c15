// Writes the program's icon, as the tray draws it, into a hicolor theme folder:
// <out>/hicolor/<size>x<size>/apps/zelko.png. Run at build time; the desktop entry names it.

#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <cstdio>
#include <filesystem>
#include <string>

#include "linux/simple_window/icons.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_FOLDER\n", argv[0]);
    return 2;
  }
  // No display at build time: the offscreen platform draws the same pixels.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QIcon icon = zelko::ApplicationIcon();
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const std::string dir = std::string(argv[1]) + "/hicolor/" + std::to_string(size) + "x" +
                            std::to_string(size) + "/apps";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const QImage image = icon.pixmap(QSize(size, size)).toImage();
    if (ec || image.width() != size || image.height() != size ||
        !image.save(QString::fromStdString(dir + "/zelko.png"), "PNG")) {
      std::fprintf(stderr, "render_icons: cannot write the %d px icon into %s\n", size,
                   dir.c_str());
      return 1;
    }
  }
  return 0;
}
