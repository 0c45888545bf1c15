#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "clipboard/clipboard_instance.h"
#include "clipboard/image_write_queue.h"
#include "common/thread_pool.h"
#include "config/config_manager.h"

class QObject;

namespace zelko {

class RemoteFileSystem;

struct ClipboardQtOptions {
  // Where received file lists are mounted; empty → $XDG_RUNTIME_DIR/zelko/remote.
  std::filesystem::path remote_mount_point;
  // False: never mount, fetch received bodies into the cache folder when pasted.
  bool use_fuse = true;
  // How long one remote range may take.
  std::chrono::milliseconds remote_read_timeout{std::chrono::seconds(60)};
  // How long the fetch of a whole list into the cache folder (without FUSE) may take.
  std::chrono::milliseconds cache_fetch_timeout{std::chrono::minutes(30)};
  // How long a write from a peer waits for the UI thread before it gives up.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(5)};
  std::int64_t remote_chunk_size = std::int64_t{2} << 20;
  int remote_read_ahead = 1;
};

// The system clipboard through QClipboard. Every QClipboard call runs on the UI thread: a
// change is settled on a pool thread, read on the UI thread (blocking queued call) and handed
// to the observers on the pool thread; writes from peers arrive on gRPC threads and are handed
// to the UI thread. Writes of this program are never read back.
class ClipboardInstanceQt : public ClipboardInstance {
 public:
  // Create and destroy on the UI thread, after the QGuiApplication.
  ClipboardInstanceQt(ThreadPool& pool, ConfigManager& config, ClipboardQtOptions options = {});
  ~ClipboardInstanceQt() override;

  // Starts watching the clipboard and mounts the remote file system (falling back to the cache
  // folder where it cannot be mounted). UI thread.
  bool Initialize() override;
  bool IsInitialized() const override { return initialized_; }
  std::uint32_t GetCapabilities() const override {
    return kCapText | kCapImage | kCapAudio | kCapFile;
  }
  std::int32_t GetSequenceNumber() const override { return sequence_.load(); }

  bool SetText(const CBTextWriteParams& params) override;
  // Returns once the image is handed to a pool thread, which makes its bitmap form (never the UI
  // thread, never the caller's gRPC thread) and then places both on the clipboard, unless a
  // newer write from a peer came in meanwhile. True when handed over; empty data clears the
  // clipboard and gives false.
  bool SetImage(const CBImageWriteParams& params) override;
  bool SetAudio(const CBAudioWriteParams& params) override;
  bool SetFiles(const std::vector<CBRemoteFileEntry>& files) override;

  // Ends the read job, stops notifying and unmounts. UI thread; also done by the destructor.
  void Stop();

  bool remote_files_mounted() const;
  std::filesystem::path remote_mount_point() const;

 private:
  class FileListMimeData;

  void OnDataChanged();  // UI thread
  void QueueReadJobLocked();
  void ReadJob();                                                      // pool thread
  void ReadSettledChange();                                            // pool thread
  std::optional<CBSnapshotData> ReadClipboard(std::int32_t sequence);  // UI thread

  // A peer's write: counted as the newest (an image still being converted then gives way), then
  // handed to the UI thread.
  bool RunWrite(std::function<bool()> write);
  // Runs `write` on the UI thread inside the own-write bracket; waits a bounded time when called
  // from another thread.
  bool HandToUiThread(std::function<bool()> write);
  // Pool thread: the converted image of write `ticket`, if it is still the newest.
  void PlaceImage(std::uint64_t ticket, const ImageToPlace& place);
  bool WriteBracket(const std::function<bool()>& write);  // UI thread

  ThreadPool& pool_;
  ConfigManager& config_;
  const ClipboardQtOptions options_;
  std::unique_ptr<QObject> context_;  // lives on the UI thread; receives handed-over calls
  std::unique_ptr<RemoteFileSystem> remote_fs_;
  std::filesystem::path fallback_folder_;

  bool initialized_ = false;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
  bool read_pending_ = false;        // guarded by instance_mutex_
  bool change_during_read_ = false;  // guarded by instance_mutex_
  std::atomic<std::int32_t> sequence_{0};
  std::atomic<std::int32_t> last_sequence_{0};
  std::atomic<std::int32_t> own_writes_{0};
  // Every peer write takes the next number; an image converted on the pool is placed only while
  // its number is still the newest, so a text that arrives after it is not overwritten.
  std::atomic<std::uint64_t> write_ticket_{0};

  ImageWriteQueue images_{
      pool_, write_ticket_,
      [this](std::uint64_t ticket, const ImageToPlace& place) { PlaceImage(ticket, place); }};
};

}  // namespace zelko
