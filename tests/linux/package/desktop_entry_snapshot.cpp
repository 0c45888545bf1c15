// Renders the installed desktop entry as an application launcher shows it: the icon its Icon=
// key names, looked up in the installed hicolor theme at 128 px, above its Name=.
//   zelko_desktop_entry_snapshot PREFIX OUTPUT.png   (PREFIX: what `cmake --install` filled)
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTextStream>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PREFIX OUTPUT.png\n", argv[0]);
    return 2;
  }
  const QString prefix = QString::fromLocal8Bit(argv[1]);
  QFile entry(prefix + QStringLiteral("/share/applications/zelko.desktop"));
  if (!entry.open(QIODevice::ReadOnly | QIODevice::Text)) {
    std::fprintf(stderr, "cannot read %s\n", qPrintable(entry.fileName()));
    return 1;
  }
  QString name;
  QString icon_name;
  QTextStream in(&entry);
  for (QString line; in.readLineInto(&line);) {
    if (line.startsWith(QStringLiteral("Name="))) name = line.mid(5);
    if (line.startsWith(QStringLiteral("Icon="))) icon_name = line.mid(5);
  }
  const QString icon_file =
      prefix + QStringLiteral("/share/icons/hicolor/128x128/apps/") + icon_name + ".png";
  QPixmap icon(icon_file);
  if (name.isEmpty() || icon.isNull()) {
    std::fprintf(stderr, "no Name= or no icon at %s\n", qPrintable(icon_file));
    return 1;
  }

  QWidget tile;
  tile.setStyleSheet(QStringLiteral("background: #2e3440; color: white;"));
  auto* layout = new QVBoxLayout(&tile);
  layout->setContentsMargins(24, 20, 24, 16);
  auto* picture = new QLabel;
  picture->setPixmap(icon);
  picture->setAlignment(Qt::AlignCenter);
  auto* caption = new QLabel(name);
  caption->setAlignment(Qt::AlignCenter);
  QFont font = caption->font();
  font.setPointSize(13);
  caption->setFont(font);
  layout->addWidget(picture);
  layout->addWidget(caption);
  tile.show();
  QCoreApplication::processEvents();
  const bool ok = tile.grab().save(QString::fromLocal8Bit(argv[2]));
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", argv[2]);
  return ok ? 0 : 1;
}
