#include "linux/clipboard_qt/clipboard_instance_qt.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QThread>
#include <QUrl>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "clipboard/clipboard_content.h"
#include "clipboard/clipboard_log_names.h"
#include "clipboard/image_conversion.h"
#include "clipboard/received_files.h"
#include "common/logging.h"
#include "common/one_shot.h"
#include "common/time_util.h"
#include "linux/clipboard_qt/remote_file_system.h"
#include "linux/os_access_linux/xdg.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;

constexpr char kUriList[] = "text/uri-list";
constexpr char kGnomeCopiedFiles[] = "x-special/gnome-copied-files";
constexpr char kTextPlain[] = "text/plain";
constexpr char kPng[] = "image/png";
constexpr char kBmp[] = "image/bmp";
constexpr const char* kBitmapMimes[] = {kBmp, "image/x-bmp", "image/x-MS-bmp",
                                        "image/x-win-bitmap"};
// Password managers offer this target beside a password they copy, holding "secret" (white
// space around it aside); clipboard tools that honour it keep such content out of their
// history. Any other value is no mark.
constexpr char kPasswordManagerHint[] = "x-kde-passwordManagerHint";
constexpr char kSecretHint[] = "secret";

Bytes ToBytes(const QByteArray& data) { return Bytes(data.begin(), data.end()); }

// The local files named by a uri-list or by GNOME's copied-files list (whose first line says
// "copy" or "cut"); URIs of other hosts or schemes are not local files.
std::vector<fs::path> LocalPathsFromUris(const QByteArray& data, bool gnome) {
  std::vector<fs::path> paths;
  const QList<QByteArray> lines = data.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    if (gnome && i == 0 && (line == "copy" || line == "cut")) continue;
    const QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
    if (!url.isValid() || !url.isLocalFile()) continue;
    if (!url.host().isEmpty() && url.host() != QLatin1String("localhost")) continue;
    const QString local = url.toLocalFile();
    if (local.isEmpty() || !local.startsWith('/')) continue;
    paths.emplace_back(local.toStdString());
  }
  return paths;
}

// Decodes an image of a kind stb_image is not built for, held to the same limits; formats whose
// header gives no size are still held to the decoded-bytes limit by the reader.
QImage DecodeWithinLimits(const QByteArray& raw) {
  QBuffer buffer;
  buffer.setData(raw);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer);
  reader.setAllocationLimit(static_cast<int>(kMaxDecodedImageBytes >> 20));  // in MiB
  if (const QSize size = reader.size(); size.isValid()) {
    const std::int64_t width = size.width(), height = size.height();
    if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels) {
      LOG_WARN("ClipboardInstanceQt: a copied {}x{} image is beyond the decoding limits", width,
               height);
      return {};
    }
  }
  return reader.read();
}

// The decoder for the kinds stb_image does not read: Qt's image plugins, re-encoded as PNG.
std::optional<ConvertedImage> DecodeToPng(const ImageOffer&, std::span<const std::uint8_t> raw) {
  // Borrowed, not copied: the bytes outlive this call.
  const QImage image = DecodeWithinLimits(QByteArray::fromRawData(
      reinterpret_cast<const char*>(raw.data()), static_cast<qsizetype>(raw.size())));
  if (image.isNull()) return std::nullopt;
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG") || encoded.isEmpty()) return std::nullopt;
  return ConvertedImage{image.width(), image.height(), ToBytes(encoded)};
}

// What the clipboard offers, read from `data` only when the content policy asks for it.
ClipboardFormats FormatsOf(const QMimeData& data) {
  ClipboardFormats formats;
  const QStringList mimes = data.formats();
  if (mimes.contains(kPasswordManagerHint) &&
      data.data(kPasswordManagerHint).trimmed() == kSecretHint) {
    formats.secret = true;
    return formats;  // nothing else of it is read
  }
  if (mimes.contains(kUriList)) {
    formats.local_files = LocalPathsFromUris(data.data(kUriList), false);
  }
  if (formats.local_files.empty() && mimes.contains(kGnomeCopiedFiles)) {
    formats.local_files = LocalPathsFromUris(data.data(kGnomeCopiedFiles), true);
  }
  if (data.hasText()) formats.text = [&data] { return data.text().toStdString(); };
  if (data.hasHtml()) formats.html = [&data] { return data.html().toStdString(); };
  formats.rtf = [&data] {
    QByteArray rtf = data.data("text/rtf");
    if (rtf.isEmpty()) rtf = data.data("application/rtf");
    return rtf.toStdString();
  };
  for (const QString& mime : mimes) {
    if (!mime.startsWith(QLatin1String("image/"))) continue;
    ImageOfferKind kind = ImageOfferKind::kOther;
    if (mime == QLatin1String(kPng)) kind = ImageOfferKind::kPng;
    for (const char* bitmap : kBitmapMimes) {
      if (mime == QLatin1String(bitmap)) kind = ImageOfferKind::kBitmap;
    }
    formats.images.push_back(
        {kind, mime.toStdString(), [&data, mime] { return ToBytes(data.data(mime)); }});
  }
  formats.decode = DecodeToPng;
  return formats;
}

// Offers a peer's PNG as image/png (the exact bytes) and, when a pool thread could convert it,
// as image/bmp. Nothing is decoded here: retrieveData runs on the UI thread while a program
// pastes, and a peer's image may be made to take minutes and gigabytes to decode.
class ImageMimeData : public QMimeData {
 public:
  ImageMimeData(QByteArray png, QByteArray bmp) : png_(std::move(png)), bmp_(std::move(bmp)) {}

  QStringList formats() const override {
    return bmp_.isEmpty() ? QStringList{kPng} : QStringList{kPng, kBmp};
  }
  bool hasFormat(const QString& mime) const override { return formats().contains(mime); }

 protected:
  QVariant retrieveData(const QString& mime, QMetaType) const override {
    if (mime == QLatin1String(kPng)) return png_;
    if (mime == QLatin1String(kBmp) && !bmp_.isEmpty()) return bmp_;
    return {};
  }

 private:
  const QByteArray png_;
  const QByteArray bmp_;
};

QByteArray ToQByteArray(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())};
}

}  // namespace

// Offers a received file list as the top-level items' paths, made when a program pastes: inside
// the mounted list folder, or (without FUSE) in a cache folder filled on the pool. The first
// paste starts that fetch; until it has finished every paste gets nothing, since the UI thread
// answers pastes and must never wait for a peer (a stalled peer would freeze the desktop's
// clipboard with it). Fetching only once asked spends no bandwidth or disk on lists nobody
// pastes. Replacing the clipboard content cancels a fetch in progress.
class ClipboardInstanceQt::FileListMimeData : public QMimeData {
 public:
  struct Source {
    enum class State { kReady, kNotFetched, kFetching, kFailed };
    std::vector<std::string> top_level;
    fs::path folder;  // the mounted list folder, or the cache folder to fill
    // Without FUSE only:
    ThreadPool* pool = nullptr;
    std::shared_ptr<const ReceivedList> list;
    FetchLimits limits;
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    State state = State::kReady;  // guarded by mutex
    bool told_busy = false;       // guarded by mutex
  };

  explicit FileListMimeData(std::shared_ptr<Source> source) : source_(std::move(source)) {}
  ~FileListMimeData() override { source_->cancel = true; }

  QStringList formats() const override { return {kUriList, kGnomeCopiedFiles, kTextPlain}; }
  bool hasFormat(const QString& mime) const override { return formats().contains(mime); }

 protected:
  QVariant retrieveData(const QString& mime, QMetaType type) const override {
    if (!hasFormat(mime) || !Ready()) return {};
    std::vector<fs::path> paths;
    for (const auto& name : source_->top_level) paths.push_back(source_->folder / name);
    QByteArray out;
    if (mime == QLatin1String(kTextPlain)) {
      for (const auto& p : paths) {
        if (!out.isEmpty()) out += '\n';
        out += QByteArray::fromStdString(p.string());
      }
      if (type.id() == QMetaType::QString) return QString::fromUtf8(out);
      return out;
    }
    const bool gnome = mime == QLatin1String(kGnomeCopiedFiles);
    if (gnome) out = "copy";
    for (const auto& p : paths) {
      const QByteArray uri = QUrl::fromLocalFile(QString::fromStdString(p.string())).toEncoded();
      if (gnome) {
        out += '\n' + uri;
      } else {
        out += uri + "\r\n";
      }
    }
    return out;
  }

 private:
  // UI thread. True once the paths can be handed out; starts the fetch at the first ask.
  bool Ready() const {
    using State = Source::State;
    std::lock_guard lock(source_->mutex);
    if (source_->state == State::kFetching && !source_->told_busy) {
      source_->told_busy = true;  // once: a program may ask again and again
      LOG_INFO("ClipboardInstanceQt: received files are still being fetched into {:?}",
               source_->folder.string());
    }
    if (source_->state != State::kNotFetched) return source_->state == State::kReady;
    source_->state = State::kFetching;
    LOG_INFO("ClipboardInstanceQt: fetching received files into {:?}", source_->folder.string());
    try {
      source_->pool->enqueue([source = source_] {
        const bool ok = FetchReceivedList(*source->list, source->folder, source->limits);
        std::lock_guard lock(source->mutex);
        source->state = ok ? State::kReady : State::kFailed;
        source->list.reset();  // the bodies' readers and the names are not needed any longer
        if (ok) LOG_INFO("ClipboardInstanceQt: received files are ready; paste again");
      });
    } catch (const std::exception&) {
      source_->state = State::kFailed;  // the pool is shutting down
    }
    return false;
  }

  std::shared_ptr<Source> source_;
};

ClipboardInstanceQt::ClipboardInstanceQt(ThreadPool& pool, ConfigManager& config,
                                         ClipboardQtOptions options)
    : ClipboardInstance(pool, "ClipboardInstanceQt"),
      pool_(pool),
      config_(config),
      options_(std::move(options)),
      context_(std::make_unique<QObject>()) {
  SetClipboardLogNames("ClipboardInstanceQt", "ClipboardInstanceQt");
}

ClipboardInstanceQt::~ClipboardInstanceQt() { Stop(); }

bool ClipboardInstanceQt::Initialize() {
  if (initialized_) return true;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  QObject::connect(clipboard, &QClipboard::dataChanged, context_.get(), [this] {
    sequence_.fetch_add(1);
    OnClipboardChanged();
  });
  if (options_.use_fuse) {
    RemoteFileSystem::Options fs_options;
    fs_options.mount_point = options_.remote_mount_point;
    fs_options.read_timeout = options_.remote_read_timeout;
    fs_options.chunk_size = options_.remote_chunk_size;
    fs_options.read_ahead_chunks = options_.remote_read_ahead;
    remote_fs_ = std::make_unique<RemoteFileSystem>(fs_options);
    if (!remote_fs_->Start()) remote_fs_.reset();
  }
  if (!remote_fs_) {
    if (const fs::path cache = ProgramCacheFolder(); !cache.empty()) {
      fallback_folder_ = cache / "received";
    }
    if (fallback_folder_.empty()) {
      LOG_ERROR("ClipboardInstanceQt: no folder for received files; file lists are refused");
      initialized_ = true;
      return true;
    }
    LOG_WARN(
        "ClipboardInstanceQt: remote files cannot be mounted; received files are fetched into {} "
        "when pasted",
        fallback_folder_.string());
  }
  initialized_ = true;
  return true;
}

void ClipboardInstanceQt::Stop() {
  if (stopped_) return;
  stopped_ = true;
  StopChangeReader();
  if (QClipboard* clipboard = initialized_ ? QGuiApplication::clipboard() : nullptr) {
    // A received list points into the mount that is about to go.
    if (clipboard->ownsClipboard() &&
        dynamic_cast<const FileListMimeData*>(clipboard->mimeData())) {
      clipboard->clear();
    }
  }
  context_.reset();
  if (remote_fs_) remote_fs_->Stop();
}

void ClipboardInstanceQt::ServeWhileStopping() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool ClipboardInstanceQt::remote_files_mounted() const {
  return remote_fs_ && remote_fs_->mounted();
}

fs::path ClipboardInstanceQt::remote_mount_point() const {
  return remote_fs_ ? remote_fs_->mount_point() : fallback_folder_;
}

bool ClipboardInstanceQt::IsOwnContent() const {
  // setMimeData reports our own write synchronously while we own the clipboard.
  return QGuiApplication::clipboard()->ownsClipboard();
}

void ClipboardInstanceQt::RunOnReadThread(const std::function<void()>& read) {
  if (!context_) return;
  // What the read throws on the user interface thread is rethrown here.
  std::exception_ptr failure;
  QMetaObject::invokeMethod(
      context_.get(),
      [&] {
        try {
          read();
        } catch (...) {
          failure = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  if (failure) std::rethrow_exception(failure);
}

std::optional<CBSnapshotData> ClipboardInstanceQt::ReadFormats(std::int32_t sequence) {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  if (!data) return std::nullopt;
  return SnapshotFromFormats(FormatsOf(*data), config_.GetLink(), sequence, pool_);
}

bool ClipboardInstanceQt::RunOnWriteThread(std::function<bool()> write) {
  if (stopping() || !context_) return false;
  if (QThread::currentThread() == context_->thread()) return write();
  auto done = std::make_shared<OneShot<bool>>();
  QMetaObject::invokeMethod(
      context_.get(),
      [this, done, write = std::move(write)] {
        if (done->abandoned()) return;  // the caller gave up; do not write stale content
        done->Set(!stopping() && write());
      },
      Qt::QueuedConnection);
  if (const bool* result = done->WaitFor(options_.write_timeout)) return *result;
  LOG_ERROR("ClipboardInstanceQt: the user interface did not take the clipboard write in time");
  return false;
}

bool ClipboardInstanceQt::PlaceText(const TextToPlace& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (text.empty()) {
    clipboard->clear();
    return false;
  }
  auto data = std::make_unique<QMimeData>();
  if (text.text) data->setText(QString::fromStdString(*text.text));
  if (text.html) data->setHtml(QString::fromStdString(*text.html));
  if (text.rtf) data->setData("text/rtf", QByteArray::fromStdString(*text.rtf));
  clipboard->setMimeData(data.release());
  return true;
}

bool ClipboardInstanceQt::ClearClipboard() {
  QGuiApplication::clipboard()->clear();
  return false;
}

std::function<bool()> ClipboardInstanceQt::PrepareImage(const ImageToPlace& image) {
  // The copies are made here, on the pool: the UI thread only places them.
  return [png = ToQByteArray(*image.png), bmp = ToQByteArray(image.bmp)] {
    QGuiApplication::clipboard()->setMimeData(new ImageMimeData(png, bmp));
    return true;
  };
}

bool ClipboardInstanceQt::SetFiles(const std::vector<CBRemoteFileEntry>& files) {
  if (!initialized_) return false;
  auto checked = CheckReceivedList(files);
  if (!checked) return false;  // refused whole (logged): the clipboard stays as it is
  if (!remote_fs_ && fallback_folder_.empty()) return false;
  auto source = std::make_shared<FileListMimeData::Source>();
  source->top_level = checked->TopLevelNames();
  if (remote_fs_) {
    source->folder = remote_fs_->AddList(*checked);
  } else {
    static std::atomic<std::uint32_t> counter{0};
    source->folder =
        fallback_folder_ / (std::to_string(NowUnixMillis()) + "-" + std::to_string(++counter));
    source->state = FileListMimeData::Source::State::kNotFetched;
    source->pool = &pool_;
    source->list = std::make_shared<const ReceivedList>(std::move(*checked));
    source->limits.per_read = options_.remote_read_timeout;
    source->limits.overall = options_.cache_fetch_timeout;
    source->limits.cancel = &source->cancel;
  }
  const std::uint64_t ticket = NextWriteTicket();
  return RunOnWriteThread([this, ticket, source] {
    return PlaceIfNewest(ticket, [&source] {
             QGuiApplication::clipboard()->setMimeData(new FileListMimeData(source));
             return true;
           }) == Placement::kPlaced;
  });
}

}  // namespace zelko
