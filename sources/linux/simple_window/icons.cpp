#include "linux/simple_window/icons.h"

#include <QDirIterator>
#include <QImage>
#include <QRegularExpression>
#include <map>
#include <string>

namespace zelko {
namespace {

// The pictures are drawn while building, by the same program that draws the Windows build's
// .ico files (sources/artwork/draw_icons.py), and embedded as ":/pictures/<name>-<size>.png"
// at the sizes sources/linux/simple_window/CMakeLists.txt asks for.
std::map<int, QString> DrawnSizes(const QString& name) {
  static const QRegularExpression pattern(QStringLiteral("^(.+)-([0-9]+)\\.png$"));
  std::map<int, QString> sizes;
  QDirIterator it(QStringLiteral(":/pictures"));
  while (it.hasNext()) {
    const QString file = it.next();
    const auto match = pattern.match(it.fileName());
    if (match.hasMatch() && match.captured(1) == name) sizes[match.captured(2).toInt()] = file;
  }
  return sizes;
}

// The picture drawn for `size`, else the next larger one scaled down (the largest, scaled up,
// past the end). Null when the picture is missing.
QPixmap Picture(const char* name, int size) {
  const std::map<int, QString> sizes = DrawnSizes(QString::fromLatin1(name));
  if (sizes.empty() || size <= 0) return {};
  const auto drawn = sizes.lower_bound(size);
  QImage image(drawn == sizes.end() ? sizes.rbegin()->second : drawn->second);
  if (image.width() != size) {
    image = image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  return QPixmap::fromImage(image);
}

}  // namespace

QIcon ApplicationIcon() {
  QIcon icon;
  for (const auto& [size, file] : DrawnSizes(QStringLiteral("application"))) {
    icon.addFile(file, QSize(size, size));
  }
  return icon;
}
QPixmap PadlockImage(int size) { return Picture("padlock", size); }
QPixmap UpdateArrowsImage(int size) { return Picture("update_arrows", size); }
QPixmap WindowsLogoImage(int size) { return Picture("windows_logo", size); }
QPixmap MacLogoImage(int size) { return Picture("mac_logo", size); }
QPixmap LinuxLogoImage(int size) { return Picture("linux_logo", size); }

}  // namespace zelko
