#pragma once

#include <grpcpp/support/server_callback.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "clipboard/clipboard_model.h"
#include "clipboardsync.pb.h"

namespace zelko {

class ClipboardSyncManager;

// Carries one SyncClipboard subscription: watches the local clipboard and writes each change
// that both sides accept as one event. At most one write is outstanding; while it is, only the
// newest further event is kept (a slow subscriber costs at most two events of memory, and it
// ends up with the latest clipboard content). Nothing is written after Finish. Deletes itself
// in OnDone.
class CbEventStreamWriter final
    : public grpc::ServerWriteReactor<clipboardsync::ClipboardDataEvent> {
 public:
  explicit CbEventStreamWriter(ClipboardSyncManager& manager) : manager_(manager) {}

  // Starts watching the clipboard for this subscriber; false when the clipboard refuses.
  bool Initialize(std::uint64_t peer_id, std::uint32_t peer_capabilities);
  // Ends the call with `status` unless it has already been finished.
  void FinishOnce(const grpc::Status& status);

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  void OnSnapshot(const CBSnapshotData& snapshot);
  void FinishLocked(const grpc::Status& status);

  ClipboardSyncManager& manager_;
  std::uint64_t peer_id_ = 0;
  std::uint32_t peer_capabilities_ = 0;
  std::int32_t observer_id_ = 0;
  bool initialized_ = false;

  std::mutex mutex_;
  std::unique_ptr<clipboardsync::ClipboardDataEvent> in_flight_;
  std::unique_ptr<clipboardsync::ClipboardDataEvent> pending_;
  bool finished_ = false;
};

}  // namespace zelko
