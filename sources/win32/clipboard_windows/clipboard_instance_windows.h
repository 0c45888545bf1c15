#pragma once

#include <objidl.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "clipboard/clipboard_content.h"
#include "clipboard/clipboard_instance.h"
#include "clipboard/remote_file_reader.h"
#include "common/thread_pool.h"
#include "config/config_manager.h"

namespace zelko {

class OleSTAContext;

// The Windows clipboard. The hidden window reports every change (ProcessClipboardChanged on
// the UI thread); reads run on the pool, OLE reads on a worker with its own apartment; remote
// file lists are placed on the clipboard by the UI thread as data objects whose streams fetch
// their bytes from the peer when a program pastes them.
//
// Writes from peers: text is placed on the calling thread; an image is converted to a bitmap and
// placed on a pool thread; a file list is placed by the UI thread, and like every write only
// while it is the newest, so a list still waiting for the UI thread never covers a newer write.
class ClipboardInstanceWindows : public ClipboardInstance {
 public:
  // `window` is the hidden window: every clipboard call names it, and work for the UI thread is
  // posted to it (ui_task.h).
  ClipboardInstanceWindows(ThreadPool& pool, ConfigManager& config, HWND window);
  ~ClipboardInstanceWindows() override;

  bool Initialize() override;
  bool IsInitialized() const override { return initialized_; }
  std::uint32_t GetCapabilities() const override {
    return kCapText | kCapImage | kCapAudio | kCapFile;
  }
  std::int32_t GetSequenceNumber() const override;
  // Returns once the list is handed to the UI thread (true), which places it.
  bool SetFiles(const std::vector<CBRemoteFileEntry>& files) override;

  // The hidden window saw the clipboard change. UI thread.
  void ProcessClipboardChanged();
  // Stops reading and notifying, fails remote reads in flight. UI thread, after sync stopped.
  void Stop();

  // How received file bodies are fetched when pasted; set before the first SetFiles.
  void SetRemoteReadOptions(const RemoteReadOptions& options) { remote_options_ = options; }

  // One read as the change reader makes it, without the checks it makes first: lets tests meet
  // the clipboard in states a notification reaches only by a race. Not on the UI thread.
  std::optional<CBSnapshotData> ReadFormatsForTesting(std::int32_t sequence) {
    return ReadFormats(sequence);
  }

 private:
  struct FormatIds {
    UINT rtf = 0;
    UINT html = 0;
    UINT image_png = 0;
    UINT png = 0;
    UINT file_contents = 0;
    UINT file_descriptor = 0;
    UINT file_descriptor_w = 0;
    UINT preferred_drop_effect = 0;
    UINT exclude_from_monitoring = 0;
  };

  // Pool thread: the plain clipboard API first, then the OLE clipboard's virtual files.
  std::optional<CBSnapshotData> ReadFormats(std::int32_t sequence) override;
  // Text and images are placed on the calling thread (never the UI thread, which must stay
  // free to answer the clipboard's messages to its windows), with the clipboard opened and
  // emptied for writing.
  bool PlaceText(const TextToPlace& text) override;
  bool ClearClipboard() override;
  // Makes the bitmap on the pool; the clipboard is opened only to place it.
  std::function<bool()> PrepareImage(const ImageToPlace& image) override;
  void ServeWhileStopping() override;
  // With the plain clipboard API; `own` is set when the content is this program's.
  std::optional<CBSnapshotData> NormalRead(std::int32_t sequence, bool& own);
  // With the clipboard open: the snapshot (true), or false with the copied files' paths, which
  // are walked after the clipboard is closed.
  bool ReadOpenClipboard(std::int32_t sequence, bool& own,
                         std::vector<std::filesystem::path>& files,
                         std::optional<CBSnapshotData>& snapshot);
  // Pool thread: the OLE clipboard's virtual files, read on the apartment worker within a bound.
  std::optional<CBSnapshotData> OleRead(std::int32_t sequence);
  // STA worker; uses nothing of the instance, so that a read given up may end after it.
  static std::optional<CBFileList> ReadClipboardFilesFromOleDataObject(
      const FormatIds& ids, const std::shared_ptr<OleSTAContext>& sta);
  // True when a window of this program's UI thread owns the clipboard: our own write.
  bool IsOwnContent() const override;
  // UI thread: places the list's data object, if no newer write has come. While the clipboard
  // is busy (a write of ours on another thread, another program holding it open) the list waits
  // and a timer of the UI thread tries again, a bounded number of times: the UI thread must not
  // wait for the holder, which may be sending its windows a message.
  void PlaceDataObject(std::uint64_t ticket, std::shared_ptr<IDataObject> object);
  void TryPlacePendingList();  // UI thread
  void EndPendingList();       // UI thread: drops the waiting list and its timer
  static std::map<UINT_PTR, ClipboardInstanceWindows*>& PlaceRetryTimers();
  static void CALLBACK OnPlaceRetryTimer(HWND, UINT, UINT_PTR timer, DWORD);

  ThreadPool& pool_;
  ConfigManager& config_;
  const HWND window_;
  const DWORD ui_thread_;
  bool initialized_ = false;
  FormatIds ids_;
  std::shared_ptr<OleSTAContext> sta_;
  // Set while a read of the OLE clipboard runs on the worker, also one given up on.
  std::shared_ptr<std::atomic<bool>> ole_read_running_ = std::make_shared<std::atomic<bool>>(false);
  RemoteReadOptions remote_options_;
  std::shared_ptr<PendingRemoteChunks> pending_chunks_;

  bool stopped_ = false;  // UI thread

  struct PendingList {
    std::uint64_t ticket = 0;
    std::shared_ptr<IDataObject> object;
    int attempts = 0;
  };
  std::optional<PendingList> pending_list_;  // UI thread
  UINT_PTR place_timer_ = 0;                 // UI thread
};

}  // namespace zelko
