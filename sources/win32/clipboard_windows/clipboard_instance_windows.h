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
#include "clipboard/image_write_queue.h"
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
// placed on a pool thread; a file list is placed by the UI thread. Each write takes a ticket,
// and a write is placed only while its ticket is the newest, so an image still converting or a
// list still waiting for the UI thread never covers a newer write. Content this program placed
// is never read back.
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
  bool SetText(const CBTextWriteParams& params) override;
  // Returns once the image is handed to a pool thread (true), which converts and places it.
  bool SetImage(const CBImageWriteParams& params) override;
  bool SetAudio(const CBAudioWriteParams& params) override;
  // Returns once the list is handed to the UI thread (true), which places it.
  bool SetFiles(const std::vector<CBRemoteFileEntry>& files) override;

  // The hidden window saw the clipboard change. UI thread.
  void ProcessClipboardChanged();
  // Stops reading and notifying, fails remote reads in flight. UI thread, after sync stopped.
  void Stop();

  // How received file bodies are fetched when pasted; set before the first SetFiles.
  void SetRemoteReadOptions(const RemoteReadOptions& options) { remote_options_ = options; }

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

  void QueueReadJobLocked();
  void ReadJob();  // pool thread
  // Waits until the clipboard has settled, reads it and notifies the observers.
  void ReadSettledChange();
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
  bool OwnContent() const;

  // Runs `place` with the clipboard opened and emptied for writing, inside the own-write
  // bracket, if `ticket` is still the newest write. Any thread but the UI thread (which must stay
  // free to answer the clipboard's messages to its windows).
  bool PlaceIfNewest(std::uint64_t ticket, const std::function<bool()>& place);
  // Pool thread: the converted image of write `ticket`, if it is still the newest.
  void PlaceImage(std::uint64_t ticket, const ImageToPlace& place);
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

  std::atomic<bool> stopping_{false};
  bool stopped_ = false;             // UI thread
  bool read_pending_ = false;        // guarded by instance_mutex_
  bool change_during_read_ = false;  // guarded by instance_mutex_
  std::atomic<std::int32_t> last_sequence_{0};
  std::atomic<std::int32_t> own_writes_{0};

  // Held while a write opens the clipboard and places content; tickets are taken under it.
  std::mutex write_mutex_;
  std::atomic<std::uint64_t> write_ticket_{0};

  struct PendingList {
    std::uint64_t ticket = 0;
    std::shared_ptr<IDataObject> object;
    int attempts = 0;
  };
  std::optional<PendingList> pending_list_;  // UI thread
  UINT_PTR place_timer_ = 0;                 // UI thread

  ImageWriteQueue images_{
      pool_, write_ticket_,
      [this](std::uint64_t ticket, const ImageToPlace& place) { PlaceImage(ticket, place); }};
};

}  // namespace zelko
