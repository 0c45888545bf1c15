#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "clipboard/clipboard_instance.h"
#include "common/thread_pool.h"
#include "config/config_manager.h"

namespace zelko {

// The Windows clipboard. The hidden window reports every change (ProcessClipboardChanged on
// the UI thread); reads run on the pool, OLE reads on a worker with its own apartment; remote
// file lists are placed on the clipboard by the UI thread as data objects whose streams fetch
// their bytes from the peer when a program pastes them.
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
  bool SetImage(const CBImageWriteParams& params) override;
  bool SetAudio(const CBAudioWriteParams& params) override;
  bool SetFiles(const std::vector<CBRemoteFileEntry>& files) override;

  // The hidden window saw the clipboard change. UI thread.
  void ProcessClipboardChanged();
  // Stops reading and notifying, fails remote reads in flight. UI thread, after sync stopped.
  void Stop();

 private:
  ThreadPool& pool_;
  ConfigManager& config_;
  const HWND window_;
  bool initialized_ = false;
};

}  // namespace zelko
