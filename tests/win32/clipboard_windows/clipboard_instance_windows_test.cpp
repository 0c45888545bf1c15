// The Windows clipboard backend against the real clipboard: under Wine each case has its own X
// display, and Wine bridges its clipboard to that display's, so xclip (a Linux program, started
// through Wine) plays the other desktop program. Content "from another program" of this system
// is placed by a thread with its own window: the backend only ignores what its own UI thread's
// windows own.

#include <ole2.h>
#include <shlobj.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/cf_html.h"
#include "clipboard/image_conversion.h"
#include "config/memory_settings.h"
#include "win32/clipboard_windows/clipboard_instance_windows.h"
#include "win32/os_access_win32/wide_text.h"
#include "win32/simple_window/ui_task.h"

using namespace zelko;
using namespace std::chrono_literals;

namespace {

// Six characters but nine bytes in UTF-8, so a length counted in the wrong unit shows up in the
// tests.
const std::string kCafe = "caf\xC3\xA9 \xE2\x9C\x93";  // café ✓

// Set by the fixture once the instance is initialized and cleared before it is destroyed; the
// window procedure finds the backend through it and ignores updates while it is null.
ClipboardInstanceWindows* g_instance = nullptr;

// Runs on the thread that made the window, and only while that thread pumps messages: clipboard
// updates and the tasks posted to the UI thread both arrive here, so a test that merely sleeps
// sees no progress.
LRESULT CALLBACK TestWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLIPBOARDUPDATE) {
    if (g_instance) g_instance->ProcessClipboardChanged();
    return 0;
  }
  if (message == kRunUiTaskMessage) {
    RunPostedUiTask(lparam);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND MakeWindow(const wchar_t* class_name, WNDPROC procedure) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = class_name;
  // The result is ignored on purpose: a second registration of the same name in this process
  // fails, but the class from the first one is still there for CreateWindowExW. A class name must
  // therefore keep to one procedure.
  RegisterClassW(&window_class);
  // A message-only window: it is never shown, yet it can own the clipboard and receive posted
  // messages.
  return CreateWindowExW(0, class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

// Drains the queue, sleeps 5 ms and repeats until the time is up. It must run on the thread that
// owns the window, and window procedures run inside it, so the caller must hold no lock that they
// could need.
void PumpFor(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    std::this_thread::sleep_for(5ms);
  }
}

// A Unix path as this process sees it (Wine maps the Unix root to drive Z:).
std::filesystem::path FromUnix(const std::string& unix_path) {
  // "/tmp/a" becomes "Z:\tmp\a".
  std::string path = "Z:" + unix_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return std::filesystem::path(Utf8ToWide(path));
}

// Runs a shell script on the Linux side and waits (pumping this thread's messages) until it has
// finished. Wine starts Linux programs but cannot wait for them: the script leaves a marker.
// Generous: on a loaded 2-core machine a Linux program started from Wine may take its time.
bool RunShell(const std::string& script, std::chrono::seconds timeout = 60s) {
  // Together with the process id this gives each call a marker of its own, so a marker left by an
  // earlier call cannot end a later wait. The counter has no lock: call this from one thread only.
  static int counter = 0;
  const std::string marker = "/tmp/winclip-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(++counter);
  // The script stands inside double quotes and so must not contain any itself. The marker is
  // touched after a semicolon, whether or not the script succeeded: a true result means finished,
  // not successful.
  std::wstring command = Utf8ToWide("/bin/sh -c \"" + script + "; touch " + marker + "\"");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, hence the modifiable buffer.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(FromUnix(marker))) {
      std::filesystem::remove(FromUnix(marker));
      return true;
    }
    PumpFor(20ms);
  }
  // After a timeout the script may still be running and may leave its marker later.
  return false;
}

// A file that is missing or cannot be opened gives an empty string, which ReadFromX takes as
// "nothing yet".
std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What an X program reads from the clipboard as `target`, empty when nothing came within
// `deadline`. Each read is bounded and tried again: an X read asked while the clipboard changes
// hands inside Wine may wait on its answer for good, a later one is answered.
std::string ReadFromX(const std::string& target, std::chrono::seconds deadline = 90s) {
  // Gives each read its own output file, so what an earlier read left cannot be taken for this
  // one's answer.
  static int counter = 0;
  const std::string out = "/tmp/winclip-read-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(++counter);
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::string got;
  // The deadline is checked only between tries, so a try begun just before it may run past it.
  // RunShell's result is not needed: the content of the output file decides.
  while (got.empty() && std::chrono::steady_clock::now() < end) {
    RunShell("timeout 15 xclip -selection clipboard -o -t " + target + " > " + out);
    got = ReadFileBytes(FromUnix(out));
    if (got.empty()) PumpFor(200ms);
  }
  std::filesystem::remove(FromUnix(out));
  return got;
}

// A small 24-bit bitmap file of `width` x `height`, every pixel the same colour.
Bytes MakeBitmapFile(int width, int height) {
  // Rows are padded to a multiple of four bytes: a width of 3 takes 9 bytes and is stored as 12, a
  // width of 7 takes 21 and is stored as 24.
  const int stride = (width * 3 + 3) / 4 * 4;
  // 14 bytes of file header, 40 of info header, then the rows; 3 x 2 pixels make 54 + 24 = 78
  // bytes. The fill value is the pixels' colour, so each header field has to be overwritten below.
  Bytes file(14 + 40 + static_cast<std::size_t>(stride * height), 0x7F);
  auto put32 = [&file](std::size_t at, std::uint32_t v) { std::memcpy(&file[at], &v, 4); };
  auto put16 = [&file](std::size_t at, std::uint16_t v) { std::memcpy(&file[at], &v, 2); };
  file[0] = 'B';
  file[1] = 'M';
  put32(2, static_cast<std::uint32_t>(file.size()));
  put32(6, 0);
  // The rows start right after both headers: 14 + 40 = 54.
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));
  put16(26, 1);
  put16(28, 24);
  put32(30, 0);
  put32(34, static_cast<std::uint32_t>(stride * height));
  // The rest of the info header must be zero; left at the fill value it would announce a huge
  // colour table.
  for (std::size_t at = 38; at < 54; ++at) file[at] = 0;
  return file;
}

// Empty when the conversion fails.
Bytes MakePng(int width, int height) {
  auto png = BitmapToPng(MakeBitmapFile(width, height));
  return png ? png->bytes : Bytes{};
}

// Another program of this system: places formats from a thread with a window of its own.
void PlaceAsOtherProgram(const std::function<void(HWND)>& place) {
  // Joined before returning: `place` stays valid for the thread, and the content is on the
  // clipboard when the caller goes on. The caller's message about it waits in its queue until it
  // pumps.
  std::thread([&place] {
    HWND window = MakeWindow(L"WinclipOtherProgram", DefWindowProcW);
    // Another program may have the clipboard open for a moment, so opening is tried up to 50
    // times, 10 ms apart.
    for (int attempt = 0; attempt < 50 && !OpenClipboard(window); ++attempt) {
      std::this_thread::sleep_for(10ms);
    }
    // Besides clearing the old content, this makes the window the clipboard's owner, which is what
    // sets the content apart from the backend's own.
    EmptyClipboard();
    place(window);
    CloseClipboard();
    // The formats were placed as finished data, not promised for later, so they outlive the
    // window.
    DestroyWindow(window);
  }).join();
}

// The caller must have the clipboard open and emptied. Once SetClipboardData has accepted the
// block it belongs to the system, so it is not freed here.
void SetBlock(UINT format, const void* data, std::size_t size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(block), data, size);
  GlobalUnlock(block);
  SetClipboardData(format, block);
}

// Reference counting and QueryInterface for the COM objects below.
template <typename Interface>
class Counted : public Interface {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // The count is kept in a local because the object may be gone by the time it is returned.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Counted() = default;
  // Hands out the same pointer for each interface offered, which works because Interface derives
  // from them in a single line. The reference added here belongs to the caller; a refusal sets
  // `out` to null, as COM demands.
  HRESULT Query(std::initializer_list<IID> offered, REFIID iid, void** out) {
    for (const IID& one : offered) {
      if (IsEqualIID(iid, one)) {
        *out = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
      }
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  // Starts at one: the creator holds the first reference and must release it or pass it on.
  std::atomic<ULONG> references_{1};
};

// The body of another program's virtual file, which never comes: its first call waits until
// `release` is set. Free-threaded, as many are: a reader's calls run on the reader's thread, and
// the program holds nothing (the clipboard stays free) while it waits.
class HangingStream : public Counted<IStream> {
 public:
  explicit HangingStream(HANDLE release) : release_(release) {
    // The marshaler is aggregated with this stream as its outer object; the pointer kept is the
    // marshaler's own IUnknown, released in the destructor.
    CoCreateFreeThreadedMarshaler(this, &marshaler_);
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // Answering IMarshal with the free-threaded marshaler gives other apartments of this process a
    // direct pointer. Without it, calls would be sent to the source's thread and block that one
    // instead of the reader's.
    if (iid == IID_IMarshal && marshaler_) return marshaler_->QueryInterface(iid, out);
    return Query({IID_IUnknown, IID_IStream, IID_ISequentialStream}, iid, out);
  }
  HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG*) override { return Hang(); }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  // Seek and Stat wait as Read does, so the reader gets stuck whichever of the three it calls
  // first.
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return Hang(); }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return Hang(); }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  ~HangingStream() override {
    if (marshaler_) marshaler_->Release();
  }
  HRESULT Hang() {
    // The event is manual-reset and stays set, so after the release later calls fail at once
    // instead of waiting again.
    WaitForSingleObject(release_, INFINITE);
    return E_FAIL;
  }

  // Borrowed from the test, which creates and closes it; it has to be set before it is closed, or
  // a waiting call would not return.
  const HANDLE release_;
  IUnknown* marshaler_ = nullptr;
};

// Another program offering one virtual file whose body never comes.
class HangingSource : public Counted<IDataObject> {
 public:
  explicit HangingSource(HANDLE release) : release_(release) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Query({IID_IUnknown, IID_IDataObject}, iid, out);
  }
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (format->cfFormat == Formats()[0].cfFormat) {
      // One zeroed record with only a name: its flags announce neither a size nor attributes.
      FILEGROUPDESCRIPTORW group{};
      group.cItems = 1;
      wcscpy(group.fgd[0].cFileName, L"slow.txt");
      HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, sizeof group);
      std::memcpy(GlobalLock(block), &group, sizeof group);
      GlobalUnlock(block);
      *medium = STGMEDIUM{};
      medium->tymed = TYMED_HGLOBAL;
      // The medium names no other releaser, so the receiver frees the block.
      medium->hGlobal = block;
      return S_OK;
    }
    if (format->cfFormat != Formats()[1].cfFormat) return DV_E_FORMATETC;
    *medium = STGMEDIUM{};
    medium->tymed = TYMED_ISTREAM;
    // The stream's first reference goes to the receiver with the medium, so there is no Release
    // here.
    medium->pstm = new HangingStream(release_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  // Compares the format alone; the medium and the index asked for are not looked at.
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    for (const FORMATETC& offered : Formats()) {
      if (offered.cfFormat == format->cfFormat) return S_OK;
    }
    return DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    out->ptd = nullptr;
    return DATA_S_SAMEFORMATETC;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
    if (direction != DATADIR_GET) return E_NOTIMPL;
    return SHCreateStdEnumFmtEtc(static_cast<UINT>(Formats().size()), Formats().data(), out);
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }

 private:
  // GetData relies on this order: the descriptor first, the contents second. The ids are
  // registered at run time, so the list is built on first use. Index -1 asks for the whole
  // descriptor, 0 for the body of the first file.
  static const std::vector<FORMATETC>& Formats() {
    static const std::vector<FORMATETC> formats = {
        {static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"FileGroupDescriptorW")), nullptr,
         DVASPECT_CONTENT, -1, TYMED_HGLOBAL},
        {static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"FileContents")), nullptr,
         DVASPECT_CONTENT, 0, TYMED_ISTREAM}};
    return formats;
  }

  const HANDLE release_;
};

// Runs the backend on a real message-only window. A clipboard change posts a message, PumpFor
// dispatches it to TestWindowProc, that calls the instance, and the observer queues the resulting
// snapshot until NextSnapshot takes it. The mutex allows the observer to be called on another
// thread than the test's.
class ClipboardWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes this thread a single-threaded apartment, as the OLE clipboard requires; calls from
    // other threads to objects living here are then served only while it pumps.
    ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
    window_ = MakeWindow(L"WinclipTestWindow", TestWindowProc);
    ASSERT_NE(window_, nullptr);
    config_.SetLink(kLinkText | kLinkImage | kLinkFile);
    instance_ = std::make_unique<ClipboardInstanceWindows>(pool_, config_, window_);
    ASSERT_TRUE(instance_->Initialize());
    // Set before the window starts listening, so the first update already finds the instance.
    g_instance = instance_.get();
    ASSERT_TRUE(AddClipboardFormatListener(window_));
    // Updates are posted and wait in the queue until a test pumps, so adding the observer after
    // the listener loses none.
    instance_->AddObserver([this](const CBSnapshotData& snapshot) {
      std::lock_guard lock(mutex_);
      snapshots_.push_back(snapshot);
    });
  }

  void TearDown() override {
    // The order matters: first no new updates, then the backend is stopped and destroyed, then the
    // window it was given goes, and OLE is closed last. Resetting the instance here also ends the
    // observer before the members it writes to are destroyed.
    RemoveClipboardFormatListener(window_);
    instance_->Stop();
    g_instance = nullptr;
    instance_.reset();
    DestroyWindow(window_);
    OleUninitialize();
  }

  // The first snapshot reported from now on, waiting up to `timeout` while pumping messages.
  std::optional<CBSnapshotData> NextSnapshot(std::chrono::milliseconds timeout = 10s) {
    // A snapshot that is already queued is taken at once, oldest first, so a test must take the
    // one it expects before it checks that no other follows.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mutex_);
        if (!snapshots_.empty()) {
          CBSnapshotData first = snapshots_.front();
          snapshots_.erase(snapshots_.begin());
          return first;
        }
      }
      // Pumped with the mutex released: the observer takes it too, and would block if it were
      // called meanwhile.
      PumpFor(20ms);
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the pool and the settings, declared before the
  // instance that refers to them, outlive it.
  std::unique_ptr<ThreadPool> pool_holder_ = std::make_unique<ThreadPool>(2);
  ThreadPool& pool_ = *pool_holder_;
  zelko::testing::MemorySettings store_;
  ConfigManager config_{store_, "test"};
  HWND window_ = nullptr;
  std::unique_ptr<ClipboardInstanceWindows> instance_;
  std::mutex mutex_;
  std::vector<CBSnapshotData> snapshots_;
};

TEST_F(ClipboardWindowsTest, TextWithHtmlAndRtfFromAnotherProgramIsReadIntact) {
  const std::string html = WrapCfHtml("<b>" + kCafe + "</b>");
  const std::string rtf = "{\\rtf1\\ansi caf\\'e9 \\u10003?}";
  PlaceAsOtherProgram([&](HWND) {
    const std::wstring wide = Utf8ToWide(kCafe);
    // The size counts the final zero, two bytes per unit: six characters give (6 + 1) * 2 = 14.
    SetBlock(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * 2);
    SetBlock(RegisterClipboardFormatW(L"HTML Format"), html.c_str(), html.size() + 1);
    SetBlock(RegisterClipboardFormatW(L"Rich Text Format"), rtf.c_str(), rtf.size() + 1);
  });
  auto snapshot = NextSnapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->content.index(), kContentText);
  const auto& text = std::get<CBTextData>(snapshot->content);
  EXPECT_EQ(text.text, kCafe);
  EXPECT_NE(text.html.find("<b>" + kCafe + "</b>"), std::string::npos) << text.html;
  // The HTML is handed on with its clipboard header still in front, not as bare markup.
  EXPECT_EQ(text.html.rfind("Version:", 0), 0u);
  EXPECT_EQ(text.rtf, rtf);
}

TEST_F(ClipboardWindowsTest, TextSetByAnXProgramIsRead) {
  // The text goes through a file, which spares it any quoting in the shell command.
  WriteFileBytes(FromUnix("/tmp/winclip-x-text-" + std::to_string(GetCurrentProcessId())), kCafe);
  ASSERT_TRUE(RunShell("xclip -selection clipboard -i /tmp/winclip-x-text-" +
                       std::to_string(GetCurrentProcessId())));
  auto snapshot = NextSnapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->content.index(), kContentText);
  EXPECT_EQ(std::get<CBTextData>(snapshot->content).text, kCafe);
}

TEST_F(ClipboardWindowsTest, SetTextIsReadByXProgramsAndNotReportedBack) {
  CBTextWriteParams params;
  params.text = kCafe;
  params.html = "<p>" + kCafe + "</p>";
  params.rtf = "{\\rtf1 x}";
  ASSERT_TRUE(instance_->SetText(params));

  // The CF_HTML header's offsets frame the markup, counted in UTF-8 bytes.
  ASSERT_TRUE(OpenClipboard(window_));
  HGLOBAL block = GetClipboardData(RegisterClipboardFormatW(L"HTML Format"));
  // The block still belongs to the clipboard: it is copied while locked and not freed.
  ASSERT_NE(block, nullptr);
  const std::string cf_html(static_cast<const char*>(GlobalLock(block)));
  GlobalUnlock(block);
  CloseClipboard();
  // Reads the digits after "name:". A missing field gives 0, so a header without EndFragment fails
  // the comparison of start and end below.
  auto number = [&cf_html](const std::string& name) {
    const auto at = cf_html.find(name + ":");
    return at == std::string::npos ? std::size_t{0}
                                   : std::stoul(cf_html.substr(at + name.size() + 1));
  };
  const std::size_t start = number("StartFragment"), end = number("EndFragment");
  ASSERT_LT(start, end);
  ASSERT_LE(end, cf_html.size());
  // The markup is 3 + 9 + 4 = 16 bytes but only 13 characters; an end offset counted in characters
  // would cut off its last three bytes.
  EXPECT_EQ(cf_html.substr(start, end - start), params.html);
  EXPECT_EQ(number("EndHTML"), cf_html.size());

  EXPECT_EQ(ReadFromX("UTF8_STRING"), kCafe);
  EXPECT_NE(ReadFromX("text/html").find(params.html), std::string::npos);
  EXPECT_FALSE(NextSnapshot(1500ms)) << "our own write was reported";
}

TEST_F(ClipboardWindowsTest, PngSetByAnXProgramIsReadAsPng) {
  // Width and height differ, so a reader that swaps them is noticed.
  const Bytes png = MakePng(7, 5);
  ASSERT_FALSE(png.empty());
  const std::string file = "/tmp/winclip-x-png-" + std::to_string(GetCurrentProcessId());
  WriteFileBytes(FromUnix(file), std::string(png.begin(), png.end()));
  ASSERT_TRUE(RunShell("xclip -selection clipboard -t image/png -i " + file));
  auto snapshot = NextSnapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->content.index(), kContentImage);
  const auto& image = std::get<CBImageData>(snapshot->content);
  EXPECT_EQ(image.width, 7);
  EXPECT_EQ(image.height, 5);
  ASSERT_TRUE(image.png);
  // Byte for byte the same: the PNG is passed on, not decoded and encoded again.
  EXPECT_EQ(*image.png, png);
}

TEST_F(ClipboardWindowsTest, SetImageIsReadByXProgramsAndNotReportedBack) {
  CBImageWriteParams params;
  params.data = MakePng(9, 4);
  ASSERT_TRUE(instance_->SetImage(params));
  // The write happens on a pool thread: X is asked once the clipboard holds the PNG.
  const UINT png_format = RegisterClipboardFormatW(L"PNG");
  // Waits up to 500 * 20 ms = 10 s. The check needs no opening of the clipboard, so it does not
  // get in the way of the write it waits for.
  for (int wait = 0; wait < 500 && !IsClipboardFormatAvailable(png_format); ++wait) PumpFor(20ms);
  ASSERT_TRUE(IsClipboardFormatAvailable(png_format));
  EXPECT_EQ(ReadFromX("image/png"), std::string(params.data.begin(), params.data.end()));
  EXPECT_FALSE(NextSnapshot(1500ms)) << "our own write was reported";
}

TEST_F(ClipboardWindowsTest, DibsAreConvertedWithinBoundsAndHostileOnesRefused) {
  // A DIB as programs of this system place it: the info header, then the rows.
  const Bytes file = MakeBitmapFile(3, 2);
  // A DIB is the bitmap file without its 14-byte file header.
  PlaceAsOtherProgram([&](HWND) { SetBlock(CF_DIB, file.data() + 14, file.size() - 14); });
  auto snapshot = NextSnapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->content.index(), kContentImage);
  const auto& image = std::get<CBImageData>(snapshot->content);
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  auto size = ReadImageDimensions(*image.png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 3);

  // A header claiming 30000 x 30000 pixels over a few bytes of rows: never decoded.
  Bytes hostile(file.begin() + 14, file.end());
  // At three bytes per pixel this claims 2.7 GB, while 24 bytes of rows follow. Only the width and
  // height, at bytes 4 and 8 of the info header, are changed.
  const std::uint32_t side = 30000;
  std::memcpy(&hostile[4], &side, 4);
  std::memcpy(&hostile[8], &side, 4);
  PlaceAsOtherProgram([&](HWND) { SetBlock(CF_DIB, hostile.data(), hostile.size()); });
  EXPECT_FALSE(NextSnapshot(2s));
}

TEST_F(ClipboardWindowsTest, FileListFromAnotherProgramIsReadAsEntries) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("winclip-files-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(folder / "sub");
  WriteFileBytes(folder / "a.txt", "0123456789");
  WriteFileBytes(folder / "sub" / "b.txt", "b");
  // CF_HDROP: the header, then the wide paths, each with its zero, and a final zero.
  std::wstring paths =
      (folder / "a.txt").wstring() + L'\0' + (folder / "sub").wstring() + L'\0' + L'\0';
  Bytes drop(20 + paths.size() * 2, 0);
  const std::uint32_t offset = 20, wide = 1;
  std::memcpy(&drop[0], &offset, 4);
  std::memcpy(&drop[16], &wide, 4);
  std::memcpy(&drop[20], paths.data(), paths.size() * 2);
  PlaceAsOtherProgram([&](HWND) { SetBlock(CF_HDROP, drop.data(), drop.size()); });
  auto snapshot = NextSnapshot();
  // Removed before the assertions, since a fatal one returns at once and would leave the folder
  // behind.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->content.index(), kContentFiles);
  const auto& files = std::get<CBFileList>(snapshot->content);
  // Two paths were placed but three entries come back: the folder is walked, and b.txt is named
  // relative to the folder's parent.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].rel, "a.txt");
  EXPECT_EQ(files[0].size, 10u);
  EXPECT_TRUE(files[0].provider);
  EXPECT_EQ(files[1].rel, "sub");
  EXPECT_TRUE(files[1].is_directory);
  EXPECT_EQ(files[2].rel, "sub\\b.txt");
}

TEST_F(ClipboardWindowsTest, AReadThatThrowsDoesNotStopLaterReads) {
  // Shared with the observer, which stays registered until TearDown, after this function's locals
  // are gone.
  auto calls = std::make_shared<std::atomic<int>>(0);
  instance_->AddObserver([calls](const CBSnapshotData&) {
    if (calls->fetch_add(1) == 0) throw std::runtime_error("the first notification fails");
  });
  // Both texts must arrive: the exception thrown during the first notification may neither keep
  // that snapshot from the fixture's observer nor end the reading.
  for (const wchar_t* text : {L"first", L"second"}) {
    PlaceAsOtherProgram([text](HWND) {
      const std::wstring wide = text;
      SetBlock(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * 2);
    });
    auto snapshot = NextSnapshot();
    ASSERT_TRUE(snapshot) << "not read: " << WideToUtf8(text);
    EXPECT_EQ(std::get<CBTextData>(snapshot->content).text, WideToUtf8(text));
  }
}

TEST_F(ClipboardWindowsTest, AReceivedListWaitsWhileAnotherProgramHoldsTheClipboard) {
  std::promise<void> held;
  std::thread holder([&held] {
    HWND window = MakeWindow(L"WinclipHolder", DefWindowProcW);
    for (int attempt = 0; attempt < 50 && !OpenClipboard(window); ++attempt) {
      std::this_thread::sleep_for(10ms);
    }
    // Signalled only after the attempts to open, so SetFiles below meets a clipboard that is
    // already held.
    held.set_value();
    std::this_thread::sleep_for(1s);  // far longer than a first try or two
    CloseClipboard();
    DestroyWindow(window);
  });
  held.get_future().wait();
  CBRemoteFileEntry folder;
  folder.rel = "received";
  folder.is_directory = true;
  folder.attributes = 0x10;
  // Success here does not mean the list is on the clipboard yet; the loop below waits for that.
  ASSERT_TRUE(instance_->SetFiles({folder}));
  const UINT descriptor = RegisterClipboardFormatW(L"FileGroupDescriptorW");
  bool placed = false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!placed && std::chrono::steady_clock::now() < end) {
    // Pumps rather than sleeps, so that work posted to this thread can run.
    PumpFor(50ms);
    placed = IsClipboardFormatAvailable(descriptor);
  }
  // Joined before the check: a std::thread destroyed while still joinable ends the process.
  holder.join();
  EXPECT_TRUE(placed);
}

TEST_F(ClipboardWindowsTest, OurListIsNotReadBackWhileAnotherProgramHoldsTheClipboard) {
  CBRemoteFileEntry folder;
  folder.rel = "received";
  folder.is_directory = true;
  folder.attributes = 0x10;
  ASSERT_TRUE(instance_->SetFiles({folder}));
  const UINT descriptor = RegisterClipboardFormatW(L"FileGroupDescriptorW");
  // The list has to be on the clipboard before the holder opens it, or there would be nothing of
  // our own to read back.
  for (int wait = 0; wait < 500 && !IsClipboardFormatAvailable(descriptor); ++wait) PumpFor(20ms);
  ASSERT_TRUE(IsClipboardFormatAvailable(descriptor));

  // The holder opens the clipboard without a window: our plain read cannot open it, while Wine
  // lets the OLE clipboard (which opens it without a window too) in, as a system does once a
  // holder has let go between the two.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::promise<void> held;
  std::thread holder([&] {
    for (int attempt = 0; attempt < 50 && !OpenClipboard(nullptr); ++attempt) {
      std::this_thread::sleep_for(10ms);
    }
    held.set_value();
    // Bounded to 20 s, so the clipboard is let go even if the event is not set.
    WaitForSingleObject(release, 20000);
    CloseClipboard();
  });
  held.get_future().wait();
  // Runs on a second thread because this one must stay free to answer calls to the data object;
  // reading here without pumping could wait on itself.
  auto read = std::async(std::launch::async, [this] {
    return instance_->ReadFormatsForTesting(instance_->GetSequenceNumber());
  });
  // A read through OLE calls the list's data object, which this thread serves.
  while (read.wait_for(0ms) != std::future_status::ready) PumpFor(20ms);
  // Set only when the read has ended, so the holder kept the clipboard for the whole of it, within
  // its 20 s.
  SetEvent(release);
  holder.join();
  CloseHandle(release);
  const std::optional<CBSnapshotData> snapshot = read.get();
  EXPECT_FALSE(snapshot) << "the list this program placed was read back";
}

TEST_F(ClipboardWindowsTest, AVirtualFileThatNeverComesStallsNoLaterRead) {
  // Two events, so that the source can go on serving its data object while the stream is still
  // stuck: `release` frees the stream's calls, `quit` ends the source's message loop.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::promise<void> offered;
  std::thread source([&] {
    OleInitialize(nullptr);
    auto* object = new HangingSource(release);
    OleSetClipboard(object);
    // OleSetClipboard took a reference of its own; this drops the one from the creation.
    object->Release();
    offered.set_value();
    // Calls to the data object arrive as messages of this thread, so it must keep pumping for as
    // long as its offer is to be read.
    while (MsgWaitForMultipleObjects(1, &quit, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    OleUninitialize();
  });
  offered.get_future().wait();
  EXPECT_FALSE(NextSnapshot(7s));  // the read of the virtual file is given up
  // `release` is not set yet: the text has to be read while the virtual file's body is still
  // withheld.
  PlaceAsOtherProgram([](HWND) {
    const std::wstring wide = L"later";
    SetBlock(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * 2);
  });
  auto snapshot = NextSnapshot();
  // Both events are set and the thread is joined before the first fatal assertion, which would
  // otherwise leave the function with the source still running.
  SetEvent(release);
  SetEvent(quit);
  source.join();
  CloseHandle(release);
  CloseHandle(quit);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(std::get<CBTextData>(snapshot->content).text, "later");
}

TEST_F(ClipboardWindowsTest, OnlyTheKindsLinkedAreRead) {
  // Changed after the instance was initialized, so the links must be looked up at the time of the
  // read. Text is the only content offered and is not linked, so no snapshot may come.
  config_.SetLink(kLinkImage);
  PlaceAsOtherProgram([&](HWND) {
    const std::wstring wide = L"plain";
    SetBlock(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * 2);
  });
  EXPECT_FALSE(NextSnapshot(2s));
}

}  // namespace
