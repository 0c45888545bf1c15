// A second X client for the tests: owns the clipboard with several formats at once (xclip
// serves one). Arguments: TYPE=FILE pairs, optionally followed by "--next MS" and more pairs,
// which replace the content MS milliseconds later (two changes close together, independent of
// how long a program takes to start). Prints "ready" once it owns the clipboard and serves
// until killed.
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <cstdio>
#include <vector>

namespace {

QMimeData* Load(const QStringList& pairs) {
  auto* data = new QMimeData;
  for (const QString& pair : pairs) {
    const auto eq = pair.indexOf('=');
    QFile file(pair.mid(eq + 1));
    if (eq <= 0 || !file.open(QIODevice::ReadOnly)) return nullptr;
    data->setData(pair.left(eq), file.readAll());
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QStringList first, next;
  int delay_ms = -1;
  for (int i = 1; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    if (arg == QLatin1String("--next") && i + 1 < argc) {
      delay_ms = QString::fromLocal8Bit(argv[++i]).toInt();
    } else {
      (delay_ms < 0 ? first : next).append(arg);
    }
  }
  QMimeData* data = Load(first);
  if (!data) return 2;
  QGuiApplication::clipboard()->setMimeData(data);
  QTimer::singleShot(0, [] {
    std::puts(QGuiApplication::clipboard()->ownsClipboard() ? "ready" : "failed");
    std::fflush(stdout);
  });
  if (delay_ms >= 0) {
    QMimeData* later = Load(next);
    if (!later) return 2;
    QTimer::singleShot(delay_ms, [later] { QGuiApplication::clipboard()->setMimeData(later); });
  }
  return app.exec();
}
