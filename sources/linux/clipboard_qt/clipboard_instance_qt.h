#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "clipboard/clipboard_instance.h"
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

// The system clipboard through QClipboard. Every QClipboard call runs on the UI thread: a change
// is settled on a pool thread, read on the UI thread (blocking queued call) and handed to the
// observers on the pool thread; writes from peers arrive on gRPC threads and are handed to the
// UI thread.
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
  bool SetFiles(const std::vector<CBRemoteFileEntry>& files) override;

  // Ends the read job, stops notifying and unmounts. UI thread; also done by the destructor.
  void Stop();

  bool remote_files_mounted() const;
  std::filesystem::path remote_mount_point() const;

 private:
  class FileListMimeData;

  void RunOnReadThread(const std::function<void()>& read) override;
  // Waits a bounded time when called from another thread.
  bool RunOnWriteThread(std::function<bool()> write) override;
  bool IsOwnContent() const override;                                         // UI thread
  std::optional<CBSnapshotData> ReadFormats(std::int32_t sequence) override;  // UI thread
  bool PlaceText(const TextToPlace& text) override;                           // UI thread
  bool ClearClipboard() override;                                             // UI thread
  std::function<bool()> PrepareImage(const ImageToPlace& image) override;
  void ServeWhileStopping() override;

  ThreadPool& pool_;
  ConfigManager& config_;
  const ClipboardQtOptions options_;
  std::unique_ptr<QObject> context_;  // lives on the UI thread; receives handed-over calls
  std::unique_ptr<RemoteFileSystem> remote_fs_;
  std::filesystem::path fallback_folder_;

  bool initialized_ = false;
  bool stopped_ = false;
  // Counts the changes QClipboard reports (it has no number of its own).
  std::atomic<std::int32_t> sequence_{0};
};

}  // namespace zelko
