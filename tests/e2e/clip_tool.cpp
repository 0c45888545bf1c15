// An X clipboard client for the end-to-end benchmark, one per simulated host. It reads
// commands from stdin and reports on stdout, each report stamped with CLOCK_MONOTONIC (the
// same clock in every network namespace of the machine):
//   set TYPE=FILE [TYPE=FILE...]  own the clipboard with these formats  -> "OWNED <ns>"
//   quit                          exit
// Every change made by another client          -> "CHANGE <ns> <type> <bytes> <sha1-hex>"
// where <type> is text/plain when offered, else image/png, else "-" (the stamp is taken
// before the content is read, so the read does not count). A change that offers a file list
// is followed by                               -> "URIS <uri> <uri>..."
#include <unistd.h>

#include <QClipboard>
#include <QCryptographicHash>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QSocketNotifier>
#include <chrono>
#include <cstdio>

namespace {

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Say(const QByteArray& line) {
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool SetClipboard(const QStringList& pairs) {
  auto* data = new QMimeData;
  for (const QString& pair : pairs) {
    const auto eq = pair.indexOf('=');
    QFile file(pair.mid(eq + 1));
    if (eq <= 0 || !file.open(QIODevice::ReadOnly)) {
      delete data;
      return false;
    }
    data->setData(pair.left(eq), file.readAll());
  }
  QGuiApplication::clipboard()->setMimeData(data);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QClipboard* clipboard = QGuiApplication::clipboard();
  QObject::connect(clipboard, &QClipboard::dataChanged, [clipboard] {
    const long long stamp = NowNs();
    if (clipboard->ownsClipboard()) return;
    const QMimeData* data = clipboard->mimeData();
    QByteArray type = "-";
    QByteArray body;
    if (data && data->hasFormat(QStringLiteral("text/plain"))) {
      type = "text/plain";
      body = data->data(QStringLiteral("text/plain"));
    } else if (data && data->hasFormat(QStringLiteral("image/png"))) {
      type = "image/png";
      body = data->data(QStringLiteral("image/png"));
    }
    Say("CHANGE " + QByteArray::number(stamp) + ' ' + type + ' ' + QByteArray::number(body.size()) +
        ' ' + QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex());
    if (data && data->hasFormat(QStringLiteral("text/uri-list"))) {
      Say("URIS " + data->data(QStringLiteral("text/uri-list")).simplified());
    }
  });

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QByteArray pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&input, &pending] {
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    pending.append(buffer, got);
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0) {
      QStringList words =
          QString::fromLocal8Bit(pending.left(end)).simplified().split(' ', Qt::SkipEmptyParts);
      pending.remove(0, end + 1);
      if (words.isEmpty()) continue;
      const QString command = words.takeFirst();
      if (command == QLatin1String("quit")) {
        QCoreApplication::quit();
      } else if (command == QLatin1String("set")) {
        if (!SetClipboard(words)) {
          Say("ERROR cannot read " + words.join(' ').toLocal8Bit());
          continue;
        }
        Say("OWNED " + QByteArray::number(NowNs()));
      }
    }
  });
  Say("READY");
  return app.exec();
}
