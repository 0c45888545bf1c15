#include "win32/clipboard_windows/clipboard_instance_windows.h"

#include <ole2.h>
#include <shlobj.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "clipboard/cf_html.h"
#include "clipboard/clipboard_log_names.h"
#include "clipboard/file_list.h"
#include "common/logging.h"
#include "common/time_util.h"
#include "win32/clipboard_windows/clipboard_blocks.h"
#include "win32/clipboard_windows/data_providers_windows.h"
#include "win32/clipboard_windows/remote_file_data_object.h"
#include "win32/os_access_win32/wide_text.h"
#include "win32/simple_window/ui_task.h"

namespace zelko {
namespace {

// Another program may hold the clipboard open for a moment (the system's own bridges do while
// they render a format): try again a few times, but never keep a thread waiting for long.
constexpr int kOpenAttempts = 10;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(15);
// When another program holds the clipboard open, the UI thread tries again to place a received
// list every 50 ms, for up to two seconds: longer than any program holds it to render or read a
// format, short enough that a list no one could place is not placed long after it was sent.
constexpr UINT kPlaceRetryDelayMs = 50;
constexpr int kPlaceAttempts = 40;
// How long a read of the OLE clipboard (another program's virtual files) may take.
constexpr auto kOleReadTimeout = std::chrono::seconds(5);
// Text from a local program is held to this much: more than any real copy, far less than
// what would exhaust the process when read into memory two or three times over.
constexpr std::size_t kMaxTextBytes = std::size_t{256} << 20;

// Opens the clipboard for the scope (and empties it when asked to, for a write).
class ClipboardInitializer {
 public:
  ClipboardInitializer(HWND owner, bool empty) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kOpenRetryDelay);
      if (OpenClipboard(owner)) {
        opened_ = true;
        break;
      }
    }
    if (!opened_) {
      LOG_ERROR("ClipboardInitializer: OpenClipboard failed, error={}", GetLastError());
      return;
    }
    if (empty) EmptyClipboard();
  }
  ~ClipboardInitializer() {
    if (opened_) CloseClipboard();
  }
  ClipboardInitializer(const ClipboardInitializer&) = delete;
  ClipboardInitializer& operator=(const ClipboardInitializer&) = delete;

  bool opened() const { return opened_; }

 private:
  bool opened_ = false;
};

// The bytes of a global memory block, or nothing (null handle, empty or unlockable block, or
// one beyond `max_bytes`, logged with `what`).
std::optional<Bytes> ReadDataFromHGLOBAL(HGLOBAL block, std::size_t max_bytes,
                                         std::string_view what) {
  if (!block) return std::nullopt;
  const SIZE_T size = GlobalSize(block);
  if (size == 0) return std::nullopt;
  if (size > max_bytes) {
    LOG_WARN("ClipboardInstanceWindows: the copied {} ({} bytes) is beyond the size limit", what,
             size);
    return std::nullopt;
  }
  const void* data = GlobalLock(block);
  if (!data) return std::nullopt;
  Bytes bytes(static_cast<const std::uint8_t*>(data),
              static_cast<const std::uint8_t*>(data) + size);
  GlobalUnlock(block);
  return bytes;
}

// A format's bytes from the open clipboard.
std::optional<Bytes> ReadSimpleClipboardFormat(UINT format, std::size_t max_bytes,
                                               std::string_view what) {
  if (format == 0 || !IsClipboardFormatAvailable(format)) return std::nullopt;
  return ReadDataFromHGLOBAL(GetClipboardData(format), max_bytes, what);
}

// Hands `size` bytes to the open clipboard as `format`; false (and the block freed) when the
// block cannot be made or the clipboard refuses it.
bool SetClipboardBlock(UINT format, const void* data, std::size_t size) {
  if (format == 0 || size == 0) return false;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  if (!block) return false;
  void* target = GlobalLock(block);
  if (!target) {
    GlobalFree(block);
    return false;
  }
  std::memcpy(target, data, size);
  GlobalUnlock(block);
  if (!SetClipboardData(format, block)) {
    GlobalFree(block);
    return false;
  }
  return true;
}

// Text with its terminating zero, as the clipboard's text formats hold it.
bool SetClipboardString(UINT format, const std::string& text) {
  return !text.empty() && SetClipboardBlock(format, text.c_str(), text.size() + 1);
}

CBFileEntry EntryFromDescriptor(const FileDescriptorItem& item) {
  CBFileEntry entry;
  if (item.flags & kFdAttributes) {
    entry.attributes = item.attributes;
    entry.is_directory = (item.attributes & kFileAttributeDirectory) != 0;
  }
  if (item.flags & kFdFileSize) {
    entry.size = (std::uint64_t{item.size_high} << 32) | item.size_low;
  }
  if (item.flags & kFdCreateTime) entry.creation_time = FileTimeToUnixSeconds(item.creation_time);
  if (item.flags & kFdAccessTime) {
    entry.last_access_time = FileTimeToUnixSeconds(item.last_access_time);
  }
  if (item.flags & kFdWriteTime) {
    entry.last_write_time = FileTimeToUnixSeconds(item.last_write_time);
  }
  entry.rel = WideToUtf8(item.name);
  return entry;
}

}  // namespace

ClipboardInstanceWindows::ClipboardInstanceWindows(ThreadPool& pool, ConfigManager& config,
                                                   HWND window)
    : ClipboardInstance(pool, "ClipboardInstanceWindows"),
      pool_(pool),
      config_(config),
      window_(window),
      ui_thread_(GetWindowThreadProcessId(window, nullptr)),
      sta_(std::make_shared<OleSTAContext>()),
      pending_chunks_(std::make_shared<PendingRemoteChunks>()) {
  SetClipboardLogNames("ClipboardListenerWindows", "ClipboardInstanceWindows");
  sta_->Setup(true);
}

ClipboardInstanceWindows::~ClipboardInstanceWindows() { Stop(); }

bool ClipboardInstanceWindows::Initialize() {
  ids_.rtf = RegisterClipboardFormatW(L"Rich Text Format");
  ids_.html = RegisterClipboardFormatW(L"HTML Format");
  ids_.image_png = RegisterClipboardFormatW(L"image/png");
  ids_.png = RegisterClipboardFormatW(L"PNG");
  ids_.file_contents = RegisterClipboardFormatW(CFSTR_FILECONTENTS);
  ids_.file_descriptor = RegisterClipboardFormatW(CFSTR_FILEDESCRIPTORA);
  ids_.file_descriptor_w = RegisterClipboardFormatW(CFSTR_FILEDESCRIPTORW);
  ids_.preferred_drop_effect = RegisterClipboardFormatW(CFSTR_PREFERREDDROPEFFECT);
  // Password managers add this format to what they copy: such content is never shared.
  ids_.exclude_from_monitoring =
      RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
  initialized_ = true;
  return true;
}

std::int32_t ClipboardInstanceWindows::GetSequenceNumber() const {
  return static_cast<std::int32_t>(GetClipboardSequenceNumber());
}

void ClipboardInstanceWindows::Stop() {
  if (stopped_) return;
  stopped_ = true;
  EndPendingList();
  pending_chunks_->FailAll();
  StopChangeReader();
}

void ClipboardInstanceWindows::ServeWhileStopping() {
  // The read job and the image job may be waiting for this thread (the clipboard sends its
  // messages to our windows).
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void ClipboardInstanceWindows::ProcessClipboardChanged() { OnClipboardChanged(); }

std::optional<CBSnapshotData> ClipboardInstanceWindows::ReadFormats(std::int32_t sequence) {
  // Ownership needs no open clipboard: it is asked before the clipboard is opened, and again
  // before the OLE clipboard is read. While another program holds the clipboard our open
  // fails, and a list this program placed meanwhile would be read back through OLE and sent
  // out again.
  if (IsOwnContent()) return std::nullopt;
  bool own = false;
  std::optional<CBSnapshotData> snapshot = NormalRead(sequence, own);
  if (!snapshot && !own && !stopping() && !IsOwnContent()) {
    LOG_WARN("ClipboardListenerWindows: unable to read via normal method, #{}", sequence);
    snapshot = OleRead(sequence);
    if (!snapshot) {
      LOG_WARN("ClipboardListenerWindows: unable to read via OLE, #{}", sequence);
    }
  }
  return snapshot;
}

bool ClipboardInstanceWindows::IsOwnContent() const {
  const HWND owner = GetClipboardOwner();
  return owner && GetWindowThreadProcessId(owner, nullptr) == ui_thread_;
}

std::optional<CBSnapshotData> ClipboardInstanceWindows::NormalRead(std::int32_t sequence,
                                                                   bool& own) {
  ClipboardFormats formats;
  {
    std::optional<CBSnapshotData> snapshot;
    if (ReadOpenClipboard(sequence, own, formats.local_files, snapshot)) return snapshot;
  }
  // Copied files: the paths are out, and the clipboard is closed again before the copied folders
  // are walked, so that a large tree or a slow share keeps no other program from the clipboard.
  // (A file copy is read as files only: no other format is needed.)
  return SnapshotFromFormats(formats, config_.GetLink(), sequence, pool_);
}

bool ClipboardInstanceWindows::ReadOpenClipboard(std::int32_t sequence, bool& own,
                                                 std::vector<std::filesystem::path>& files,
                                                 std::optional<CBSnapshotData>& snapshot) {
  ClipboardInitializer clipboard(window_, false);
  if (!clipboard.opened()) return true;
  // What this program placed (its own writes and the lists its UI thread offers) is not read
  // back, also when the change notice came after the write's bracket had ended.
  if (IsOwnContent()) {
    own = true;
    return true;
  }
  ClipboardFormats formats;
  if (ids_.exclude_from_monitoring && IsClipboardFormatAvailable(ids_.exclude_from_monitoring)) {
    formats.secret = true;
    snapshot = SnapshotFromFormats(formats, config_.GetLink(), sequence, pool_);
    return true;
  }
  if (auto drop = ReadSimpleClipboardFormat(CF_HDROP, kMaxTextBytes, "file list")) {
    if (auto paths = ParseDropList(*drop, kMaxFileListEntries)) {
      for (const auto& path : *paths) files.emplace_back(path);
    }
  }
  if (!files.empty()) return false;  // walked once the clipboard is closed
  if (IsClipboardFormatAvailable(CF_UNICODETEXT) || IsClipboardFormatAvailable(CF_TEXT)) {
    formats.text = [] {
      if (auto wide = ReadSimpleClipboardFormat(CF_UNICODETEXT, kMaxTextBytes, "text")) {
        if (std::wstring text = WideTextFromBlock(*wide); !text.empty()) return WideToUtf8(text);
      }
      if (auto ansi = ReadSimpleClipboardFormat(CF_TEXT, kMaxTextBytes, "text")) {
        return WideToUtf8(AnsiToWide(BytesUpToNul(*ansi)));
      }
      return std::string();
    };
  }
  // "HTML Format" holds UTF-8; "Rich Text Format" is 7-bit text that names its own code page.
  // Both are passed on as the bytes they hold.
  if (ids_.html && IsClipboardFormatAvailable(ids_.html)) {
    formats.html = [id = ids_.html] {
      auto bytes = ReadSimpleClipboardFormat(id, kMaxTextBytes, "HTML");
      return bytes ? BytesUpToNul(*bytes) : std::string();
    };
  }
  if (ids_.rtf && IsClipboardFormatAvailable(ids_.rtf)) {
    formats.rtf = [id = ids_.rtf] {
      auto bytes = ReadSimpleClipboardFormat(id, kMaxTextBytes, "RTF");
      return bytes ? BytesUpToNul(*bytes) : std::string();
    };
  }
  auto offer = [&formats](ImageOfferKind kind, UINT format, const char* name) {
    if (format == 0 || !IsClipboardFormatAvailable(format)) return;
    formats.images.push_back(
        {kind, name, [format, name] {
           return ReadSimpleClipboardFormat(format, kMaxEncodedImageBytes, name).value_or(Bytes{});
         }});
  };
  offer(ImageOfferKind::kPng, ids_.png, "PNG");
  offer(ImageOfferKind::kPng, ids_.image_png, "image/png");
  // The system makes these from a bitmap handle (CF_BITMAP) when a program offers only that.
  offer(ImageOfferKind::kBitmap, CF_DIBV5, "CF_DIBV5");
  offer(ImageOfferKind::kBitmap, CF_DIB, "CF_DIB");
  // Text and images are read with the clipboard open, each only when the policy gets to it.
  snapshot = SnapshotFromFormats(formats, config_.GetLink(), sequence, pool_);
  return true;
}

std::optional<CBSnapshotData> ClipboardInstanceWindows::OleRead(std::int32_t sequence) {
  if (!(config_.GetLink() & kLinkFile)) return std::nullopt;
  // The read runs on the apartment worker, which also serves every read of the virtual files
  // copied before: one source that hangs (in a call or in a stream) would hold the worker, and
  // with it this job, for good. The job waits a bounded time; the read itself holds only copies
  // and shared state, so it may end after this object has gone.
  if (ole_read_running_->exchange(true)) {
    LOG_WARN("ClipboardListenerWindows: an earlier OLE read has not ended; #{} not read", sequence);
    return std::nullopt;
  }
  auto list = std::make_shared<std::optional<CBFileList>>();
  std::future<void> done;
  try {
    done = sta_->enqueue([ids = ids_, sta = sta_, running = ole_read_running_, list] {
      struct Ended {
        std::atomic<bool>& running;
        ~Ended() { running.store(false); }
      } ended{*running};
      *list = ReadClipboardFilesFromOleDataObject(ids, sta);
    });
  } catch (const std::runtime_error&) {  // the context is shutting down
    ole_read_running_->store(false);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + kOleReadTimeout;
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (stopping()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      LOG_WARN("ClipboardListenerWindows: the OLE read of #{} took longer than {} s; given up",
               sequence, std::chrono::duration_cast<std::chrono::seconds>(kOleReadTimeout).count());
      return std::nullopt;
    }
  }
  if (!*list) return std::nullopt;
  CBSnapshotData snapshot;
  snapshot.sequence = sequence;
  snapshot.time = NowUnixSeconds();
  snapshot.content.emplace<kContentFiles>(std::move(**list));
  return snapshot;
}

std::optional<CBFileList> ClipboardInstanceWindows::ReadClipboardFilesFromOleDataObject(
    const FormatIds& ids, const std::shared_ptr<OleSTAContext>& sta) {
  IDataObject* object = nullptr;
  if (HRESULT hr = OleGetClipboard(&object); FAILED(hr) || !object) {
    LOG_ERROR("ClipboardInstanceWindows: OleGetClipboard failed, hr={:x}!",
              static_cast<std::uint32_t>(hr));
    return std::nullopt;
  }
  std::shared_ptr<IDataObject> data(object, [](IDataObject* o) { o->Release(); });
  IEnumFORMATETC* enumerator = nullptr;
  if (HRESULT hr = data->EnumFormatEtc(DATADIR_GET, &enumerator); FAILED(hr) || !enumerator) {
    LOG_ERROR("ClipboardInstanceWindows: EnumFormatEtc failed, hr={:x}!",
              static_cast<std::uint32_t>(hr));
    return std::nullopt;
  }
  std::optional<FORMATETC> contents, descriptor;
  bool invalid = false;
  int counted = 0;
  FORMATETC format;
  // Bounded: a source may enumerate without end.
  for (int seen = 0; seen < 1024 && counted < 3 && !invalid; ++seen) {
    if (enumerator->Next(1, &format, nullptr) != S_OK) break;
    if (format.ptd) CoTaskMemFree(format.ptd);
    format.ptd = nullptr;
    if (format.cfFormat == ids.file_contents) {
      if (format.dwAspect != DVASPECT_CONTENT ||
          !(format.tymed & (TYMED_HGLOBAL | TYMED_ISTREAM))) {
        LOG_ERROR("ClipboardListenerWindows: found invalid format info for CFSTR_FILECONTENTS");
        invalid = true;
      }
      contents = format;
      ++counted;
    } else if (format.cfFormat == ids.file_descriptor_w || format.cfFormat == ids.file_descriptor) {
      if (format.dwAspect != DVASPECT_CONTENT || !(format.tymed & TYMED_HGLOBAL)) {
        LOG_ERROR("ClipboardListenerWindows: found invalid format info for CFSTR_FILEDESCRIPTOR");
        invalid = true;
      }
      if (!descriptor || format.cfFormat == ids.file_descriptor_w) descriptor = format;
      ++counted;
    }
  }
  enumerator->Release();
  if (invalid || !contents || !descriptor) return std::nullopt;

  const bool wide = descriptor->cfFormat == ids.file_descriptor_w;
  descriptor->tymed = TYMED_HGLOBAL;
  descriptor->lindex = -1;
  STGMEDIUM medium{};
  if (FAILED(data->GetData(&*descriptor, &medium))) return std::nullopt;
  std::optional<Bytes> block =
      medium.tymed == TYMED_HGLOBAL
          ? ReadDataFromHGLOBAL(medium.hGlobal, kMaxTextBytes, "file descriptor")
          : std::nullopt;
  ReleaseStgMedium(&medium);
  if (!block) return std::nullopt;
  const std::vector<FileDescriptorItem> items =
      ParseFileGroupDescriptor(*block, wide, kMaxFileListEntries);
  if (items.empty()) return std::nullopt;

  CBFileList entries;
  for (std::size_t i = 0; i < items.size(); ++i) {
    CBFileEntry entry = EntryFromDescriptor(items[i]);
    if (entry.is_directory) {
      entries.push_back(std::move(entry));
      continue;
    }
    FORMATETC ask = *contents;
    ask.lindex = static_cast<LONG>(i);
    STGMEDIUM body{};
    if (FAILED(data->GetData(&ask, &body))) {
      LOG_ERROR("ClipboardListenerWindows: unable to get file contents for file {}(#{}), typem={}",
                entry.rel, i, ask.tymed);
      continue;
    }
    std::shared_ptr<DataProvider> provider;
    if (body.tymed == TYMED_ISTREAM) {
      if (body.pstm) {
        LARGE_INTEGER zero{};
        entry.random_access = body.pstm->Seek(zero, STREAM_SEEK_SET, nullptr) != E_NOTIMPL;
        provider = std::make_shared<IStreamDataProvider>(sta, body.pstm);
      }
      ReleaseStgMedium(&body);
    } else if (body.tymed == TYMED_HGLOBAL) {
      entry.random_access = true;
      if (body.hGlobal && !body.pUnkForRelease) {
        provider = std::make_shared<HGLOBALDataProvider>(body.hGlobal);  // takes the block
      } else if (body.hGlobal) {
        // The source keeps the block: copy it into one of our own.
        provider = std::make_shared<HGLOBALDataProvider>(nullptr);
        if (auto bytes = ReadDataFromHGLOBAL(body.hGlobal, SIZE_MAX, entry.rel)) {
          HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, bytes->size());
          if (void* target = copy ? GlobalLock(copy) : nullptr) {
            std::memcpy(target, bytes->data(), bytes->size());
            GlobalUnlock(copy);
            provider = std::make_shared<HGLOBALDataProvider>(copy);
          } else if (copy) {
            GlobalFree(copy);
          }
        }
        ReleaseStgMedium(&body);
      }
    } else {
      LOG_ERROR("ClipboardListenerWindows: got a unsupported result for file {}(#{}), typem={}",
                entry.rel, i, body.tymed);
      ReleaseStgMedium(&body);
      continue;
    }
    if (!provider) {
      LOG_ERROR(
          "ClipboardListenerWindows: unable to create data provider for file {}(#{}), typem={}",
          entry.rel, i, ask.tymed);
      continue;
    }
    entry.provider = std::move(provider);
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

bool ClipboardInstanceWindows::PlaceText(const TextToPlace& place) {
  ClipboardInitializer clipboard(window_, true);
  if (!clipboard.opened()) return false;
  bool placed = false;
  if (place.text) {
    const std::wstring wide = Utf8ToWide(*place.text);
    placed |= SetClipboardBlock(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    placed |= SetClipboardString(CF_TEXT, WideToAnsi(wide));
  }
  // Programs on this system read "HTML Format" as UTF-8 in its CF_HTML wrapping.
  if (place.html) placed |= SetClipboardString(ids_.html, WrapCfHtml(*place.html));
  if (place.rtf) placed |= SetClipboardString(ids_.rtf, *place.rtf);
  return placed;
}

bool ClipboardInstanceWindows::ClearClipboard() {
  ClipboardInitializer clipboard(window_, true);  // opened and emptied
  return false;
}

std::function<bool()> ClipboardInstanceWindows::PrepareImage(const ImageToPlace& place) {
  HBITMAP made = nullptr;
  if (place.bmp.size() > kBitmapFileHeaderSize + sizeof(BITMAPINFOHEADER)) {
    const auto* file = reinterpret_cast<const BITMAPFILEHEADER*>(place.bmp.data());
    const auto* info =
        reinterpret_cast<const BITMAPINFO*>(place.bmp.data() + kBitmapFileHeaderSize);
    if (file->bfOffBits < place.bmp.size()) {
      if (HDC screen = GetDC(nullptr)) {
        made = CreateDIBitmap(screen, &info->bmiHeader, CBM_INIT,
                              place.bmp.data() + file->bfOffBits, info, DIB_RGB_COLORS);
        ReleaseDC(nullptr, screen);
      }
    }
  }
  // Deleted with the placing function unless the clipboard took it.
  struct OwnedBitmap {
    HBITMAP handle = nullptr;
    ~OwnedBitmap() {
      if (handle) DeleteObject(handle);
    }
  };
  auto bitmap = std::make_shared<OwnedBitmap>();
  bitmap->handle = made;
  return [this, png = place.png, bitmap] {
    ClipboardInitializer clipboard(window_, true);
    if (!clipboard.opened()) return false;
    // "PNG" is the name programs on this system look for; "image/png" the one of the
    // system's bridges to other desktops.
    bool placed = SetClipboardBlock(ids_.png, png->data(), png->size());
    placed |= SetClipboardBlock(ids_.image_png, png->data(), png->size());
    if (bitmap->handle) {
      if (SetClipboardData(CF_BITMAP, bitmap->handle)) {
        bitmap->handle = nullptr;  // the clipboard's now
        placed = true;
      } else {
        LOG_ERROR("ClipboardInstanceWindows: set CF_BITMAP failed!");
      }
    }
    return placed;
  };
}

bool ClipboardInstanceWindows::SetFiles(const std::vector<CBRemoteFileEntry>& files) {
  if (stopping()) return false;
  IDataObject* raw = CreateRemoteFileDataObject(files, remote_options_, pending_chunks_);
  if (!raw) return false;  // refused (logged there): the clipboard stays as it is
  std::shared_ptr<IDataObject> object(raw, [](IDataObject* o) { o->Release(); });
  const std::uint64_t ticket = NextWriteTicket();
  // The OLE clipboard call must run in the UI thread's apartment, which serves the object's
  // calls from other programs; a task that cannot be posted drops (and releases) the object.
  return PostUiTask(window_, [this, ticket, object] { PlaceDataObject(ticket, object); });
}

void ClipboardInstanceWindows::PlaceDataObject(std::uint64_t ticket,
                                               std::shared_ptr<IDataObject> object) {
  // A list still waiting is older than this one: this one replaces it.
  pending_list_ = PendingList{ticket, std::move(object), 0};
  TryPlacePendingList();
}

void ClipboardInstanceWindows::TryPlacePendingList() {
  if (!pending_list_) return;
  PendingList& list = *pending_list_;
  // A write on another thread holds the clipboard and may be sending our windows a message
  // right now: waiting for it here would deadlock. Look again on the next timer tick.
  HRESULT hr = S_OK;
  const Placement placement = PlaceIfNewest(
      list.ticket,
      [&] {
        hr = OleSetClipboard(list.object.get());
        return SUCCEEDED(hr);
      },
      /*wait=*/false);
  if (placement == Placement::kSuperseded) {
    EndPendingList();  // stopped, or a newer write has come
    return;
  }
  // Another program holding the clipboard open is the one failure worth another try.
  if (placement != Placement::kBusy && hr != CLIPBRD_E_CANT_OPEN) {
    if (FAILED(hr)) {
      LOG_ERROR("ClipboardInstanceWindows: OleSetClipboard failed, error={}",
                static_cast<std::uint32_t>(hr));
    }
    EndPendingList();
    return;
  }
  if (++list.attempts >= kPlaceAttempts) {
    LOG_ERROR(
        "ClipboardInstanceWindows: the clipboard stayed busy; a received file list was not "
        "placed");
    EndPendingList();
    return;
  }
  if (place_timer_ != 0) return;  // already ticking
  // A thread timer: the UI thread's message loop runs the retry between its other messages.
  place_timer_ = SetTimer(nullptr, 0, kPlaceRetryDelayMs, &OnPlaceRetryTimer);
  if (place_timer_ == 0) {
    LOG_ERROR(
        "ClipboardInstanceWindows: SetTimer failed, error={}; a received file list was not "
        "placed",
        GetLastError());
    pending_list_.reset();
    return;
  }
  PlaceRetryTimers()[place_timer_] = this;
}

void ClipboardInstanceWindows::EndPendingList() {
  pending_list_.reset();
  if (place_timer_ != 0) {
    KillTimer(nullptr, place_timer_);
    PlaceRetryTimers().erase(place_timer_);
    place_timer_ = 0;
  }
}

std::map<UINT_PTR, ClipboardInstanceWindows*>& ClipboardInstanceWindows::PlaceRetryTimers() {
  static std::map<UINT_PTR, ClipboardInstanceWindows*> timers;  // UI thread only
  return timers;
}

void CALLBACK ClipboardInstanceWindows::OnPlaceRetryTimer(HWND, UINT, UINT_PTR timer, DWORD) {
  auto& timers = PlaceRetryTimers();
  if (auto it = timers.find(timer); it != timers.end()) {
    it->second->TryPlacePendingList();
  } else {
    KillTimer(nullptr, timer);
  }
}

}  // namespace zelko
