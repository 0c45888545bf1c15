#include "win32/clipboard_windows/remote_file_data_object.h"

#include <shldisp.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "clipboard/received_files.h"
#include "common/logging.h"
#include "win32/clipboard_windows/remote_file_items.h"
#include "win32/clipboard_windows/remote_file_stream.h"

namespace zelko {
namespace {

// What a pasting program may store on the object (the shell reports "Performed DropEffect",
// "Paste Succeeded" and the like after a paste): small blocks, a few formats.
constexpr std::size_t kMaxStoredFormats = 16;
constexpr SIZE_T kMaxStoredBytes = 4096;

HGLOBAL BlockFrom(const void* data, std::size_t size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size == 0 ? 1 : size);
  if (!block) return nullptr;
  void* at = GlobalLock(block);
  if (!at) {
    GlobalFree(block);
    return nullptr;
  }
  if (size) std::memcpy(at, data, size);
  GlobalUnlock(block);
  return block;
}

// The multi-threaded apartment, kept for the life of the process once a stream is handed out.
bool KeepMultiThreadedApartment() {
  static const bool kept = [] {
    CO_MTA_USAGE_COOKIE cookie = nullptr;
    const HRESULT hr = CoIncrementMTAUsage(&cookie);
    if (FAILED(hr)) LOG_WARN("ClipboardInstanceWindows: CoIncrementMTAUsage failed, hr={:x}", hr);
    return SUCCEEDED(hr);
  }();
  return kept;
}

// A stream handed to a pasting program waits for the peer in Read. Made available from the
// apartment of the clipboard (the UI thread), another process's calls would be served on that
// thread and park it; registered in the multi-threaded apartment instead, they run on COM's own
// threads, and the UI thread holds only a proxy, which COM hands on to the paster pointing at
// the stream itself. Takes the caller's reference to `stream`; returns one reference to use in
// its place (the stream itself when no proxy could be made).
IStream* ServedOutsideTheUiThread(IStream* stream) {
  if (!KeepMultiThreadedApartment()) return stream;
  IStream* marshaled = nullptr;
  HRESULT hr = E_FAIL;
  try {
    std::thread([&] {
      if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        hr = CoMarshalInterThreadInterfaceInStream(IID_IStream, stream, &marshaled);
        CoUninitialize();
      }
    }).join();
  } catch (const std::system_error&) {
    hr = E_OUTOFMEMORY;  // no thread could be made: nothing may leave a COM method as a throw
  }
  if (FAILED(hr) || !marshaled) {
    LOG_WARN(
        "ClipboardInstanceWindows: a stream could not be registered off the UI thread, "
        "hr={:x}",
        hr);
    return stream;
  }
  IStream* proxy = nullptr;
  hr = CoGetInterfaceAndReleaseStream(marshaled, IID_IStream, reinterpret_cast<void**>(&proxy));
  if (FAILED(hr) || !proxy) {
    // Not in a COM apartment here: callers of this thread get the stream itself.
    return stream;
  }
  stream->Release();  // the stub holds the stream now
  return proxy;
}

class RemoteFileDataObject final : public IDataObject, public IDataObjectAsyncCapability {
 public:
  RemoteFileDataObject(RemoteFileItems items, const RemoteReadOptions& options,
                       std::shared_ptr<PendingRemoteChunks> pending)
      : items_(std::move(items)), options_(options), pending_(std::move(pending)) {
    const std::array<const wchar_t*, 4> names = {CFSTR_FILEDESCRIPTORA, CFSTR_FILEDESCRIPTORW,
                                                 CFSTR_FILECONTENTS, CFSTR_PREFERREDDROPEFFECT};
    const std::array<DWORD, 4> media = {TYMED_HGLOBAL, TYMED_HGLOBAL, TYMED_ISTREAM, TYMED_HGLOBAL};
    for (std::size_t i = 0; i < formats_.size(); ++i) {
      formats_[i] = {static_cast<CLIPFORMAT>(RegisterClipboardFormatW(names[i])), nullptr,
                     DVASPECT_CONTENT, -1, media[i]};
    }
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDataObject) {
      *out = static_cast<IDataObject*>(this);
    } else if (iid == IID_IDataObjectAsyncCapability) {
      *out = static_cast<IDataObjectAsyncCapability*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // IDataObject
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (!format || !medium) return E_INVALIDARG;
    *medium = STGMEDIUM{};
    const CLIPFORMAT cf = format->cfFormat;
    if (cf == formats_[kDescriptorA].cfFormat || cf == formats_[kDescriptorW].cfFormat) {
      if (!(format->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
      const auto block = BuildFileGroupDescriptor(items_, cf == formats_[kDescriptorW].cfFormat);
      return GlobalMedium(block.data(), block.size(), medium);
    }
    if (cf == formats_[kContents].cfFormat) return GetContents(*format, medium);
    if (cf == formats_[kPreferredEffect].cfFormat) {
      if (!(format->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
      const DWORD effect = DROPEFFECT_COPY;
      return GlobalMedium(&effect, sizeof(effect), medium);
    }
    std::lock_guard lock(mutex_);
    for (const auto& [stored_format, bytes] : stored_) {
      if (stored_format != cf) continue;
      if (!(format->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
      return GlobalMedium(bytes.data(), bytes.size(), medium);
    }
    return DV_E_FORMATETC;
  }

  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    if (!format) return E_POINTER;
    for (const auto& offered : formats_) {
      if (offered.cfFormat != format->cfFormat) continue;
      return (format->tymed & offered.tymed) ? S_OK : DV_E_TYMED;
    }
    std::lock_guard lock(mutex_);
    for (const auto& stored : stored_) {
      if (stored.first == format->cfFormat)
        return (format->tymed & TYMED_HGLOBAL) ? S_OK : DV_E_TYMED;
    }
    return DV_E_FORMATETC;
  }

  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override {
    if (!in || !out) return E_INVALIDARG;
    *out = *in;
    out->ptd = nullptr;
    return DATA_S_SAMEFORMATETC;
  }

  // Pasting programs report the outcome of a paste here. Kept (bounded) so that they can read
  // it back, never in place of what the object offers itself.
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override {
    if (!format || !medium) return E_INVALIDARG;
    for (const auto& offered : formats_) {
      if (offered.cfFormat == format->cfFormat) return DV_E_FORMATETC;
    }
    if (medium->tymed != TYMED_HGLOBAL || !medium->hGlobal) return DV_E_TYMED;
    const SIZE_T size = GlobalSize(medium->hGlobal);
    if (size > kMaxStoredBytes) return E_INVALIDARG;
    std::vector<std::uint8_t> bytes(size);
    if (size) {
      const void* at = GlobalLock(medium->hGlobal);
      if (!at) return E_OUTOFMEMORY;
      std::memcpy(bytes.data(), at, size);
      GlobalUnlock(medium->hGlobal);
    }
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(stored_.begin(), stored_.end(),
                             [&](const auto& stored) { return stored.first == format->cfFormat; });
      if (it != stored_.end()) {
        it->second = std::move(bytes);
      } else if (stored_.size() < kMaxStoredFormats) {
        stored_.emplace_back(format->cfFormat, std::move(bytes));
      } else {
        return E_OUTOFMEMORY;
      }
    }
    // The medium is ours only once it is accepted.
    if (release) ReleaseStgMedium(medium);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (direction != DATADIR_GET) return E_NOTIMPL;
    return SHCreateStdEnumFmtEtc(static_cast<UINT>(formats_.size()), formats_.data(), out);
  }

  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }

  // IDataObjectAsyncCapability: the pasting program may run the paste on a thread of its own.
  HRESULT STDMETHODCALLTYPE SetAsyncMode(BOOL async) override {
    async_mode_ = async != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAsyncMode(BOOL* async) override {
    if (!async) return E_INVALIDARG;
    *async = async_mode_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE StartOperation(IBindCtx*) override {
    in_operation_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InOperation(BOOL* in_operation) override {
    if (!in_operation) return E_INVALIDARG;
    *in_operation = in_operation_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EndOperation(HRESULT, IBindCtx*, DWORD) override {
    in_operation_ = false;
    return S_OK;
  }

 private:
  enum FormatIndex : std::size_t {
    kDescriptorA = 0,
    kDescriptorW = 1,
    kContents = 2,
    kPreferredEffect = 3
  };

  ~RemoteFileDataObject() = default;

  static HRESULT GlobalMedium(const void* data, std::size_t size, STGMEDIUM* medium) {
    HGLOBAL block = BlockFrom(data, size);
    if (!block) return E_OUTOFMEMORY;
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }

  HRESULT GetContents(const FORMATETC& format, STGMEDIUM* medium) {
    if (!(format.tymed & TYMED_ISTREAM)) return DV_E_TYMED;
    if (format.lindex < 0 || static_cast<std::size_t>(format.lindex) >= items_.items.size())
      return DV_E_LINDEX;
    const RemoteFileItem& item = items_.items[static_cast<std::size_t>(format.lindex)];
    // A folder has no contents: a failure, so that no caller takes an empty medium for a stream.
    if (item.is_directory || item.entry < 0) return DV_E_LINDEX;
    // The items are built from the entries, but an index into them is checked all the same: a
    // fault there must fail this call, not read outside the list for another program.
    if (static_cast<std::size_t>(item.entry) >= items_.entries.size()) return DV_E_LINDEX;
    const CBRemoteFileEntry& entry = items_.entries[static_cast<std::size_t>(item.entry)];
    if (!entry.reader) return E_FAIL;
    IStream* stream = new RemoteFileStream(entry, item.name, options_, pending_);
    medium->tymed = TYMED_ISTREAM;
    medium->pstm = ServedOutsideTheUiThread(stream);
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }

  std::atomic<ULONG> references_{1};
  std::atomic<bool> async_mode_{true};
  std::atomic<bool> in_operation_{false};
  const RemoteFileItems items_;
  const RemoteReadOptions options_;
  const std::shared_ptr<PendingRemoteChunks> pending_;
  std::array<FORMATETC, 4> formats_{};
  std::mutex mutex_;  // guards stored_
  std::vector<std::pair<CLIPFORMAT, std::vector<std::uint8_t>>> stored_;
};

}  // namespace

IDataObject* CreateRemoteFileDataObject(const std::vector<CBRemoteFileEntry>& files,
                                        const RemoteReadOptions& options,
                                        std::shared_ptr<PendingRemoteChunks> pending) {
  std::optional<ReceivedList> checked = CheckReceivedList(files);
  if (!checked) return nullptr;  // logged by the check
  if (!pending) pending = std::make_shared<PendingRemoteChunks>();
  return new RemoteFileDataObject(MakeRemoteFileItems(*checked), options, std::move(pending));
}

}  // namespace zelko
