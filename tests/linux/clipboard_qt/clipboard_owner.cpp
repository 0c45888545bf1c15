// A second X client for the tests: owns the clipboard with several formats at once (xclip
// serves one). Arguments: TYPE=FILE pairs. Prints "ready" once it owns the clipboard and serves
// until killed.
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  auto* data = new QMimeData;
  for (int i = 1; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    const auto eq = arg.indexOf('=');
    QFile file(arg.mid(eq + 1));
    if (eq <= 0 || !file.open(QIODevice::ReadOnly)) return 2;
    data->setData(arg.left(eq), file.readAll());
  }
  QGuiApplication::clipboard()->setMimeData(data);
  QTimer::singleShot(0, [] {
    std::puts(QGuiApplication::clipboard()->ownsClipboard() ? "ready" : "failed");
    std::fflush(stdout);
  });
  return app.exec();
}
