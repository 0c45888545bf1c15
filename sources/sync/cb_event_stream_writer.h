#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/support/server_callback.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "clipboard/clipboard_model.h"
#include "clipboardsync.pb.h"
#include "sync/shared_event_cache.h"

namespace zelko {

class ClipboardSyncManager;
class CBSyncPeerServerImpl;

// Carries one SyncClipboard subscription: watches the local clipboard and writes each change
// that both sides accept as one event. At most one write is outstanding; while it is, only the
// newest further event is kept (a slow subscriber costs at most two events of memory, and it
// ends up with the latest clipboard content). Nothing is written after Finish. Events are
// written as serialized bytes that all subscribers of one snapshot share (the stream is a raw
// method; the peer sees the same ClipboardDataEvent messages). A write that has not completed
// within its bound (the subscriber stopped reading, or the link carries nothing) cancels the
// call, so the stream ends and its peer is linked again instead of waiting for ever. Deletes
// itself in OnDone, after giving back its place in the server's subscriber table.
class CbEventStreamWriter final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  CbEventStreamWriter(ClipboardSyncManager& manager, CBSyncPeerServerImpl& server,
                      grpc::CallbackServerContext* context);

  // Starts watching the clipboard for this subscriber; false when the clipboard refuses.
  bool Initialize(std::uint64_t peer_id, std::uint32_t peer_capabilities);
  // Writes `snapshot` ahead of the clipboard's changes: the copy a peer that links again missed.
  // Nothing is written when a newer change was written or queued meanwhile.
  void WriteFirst(const CBSnapshotData& snapshot);
  // Ends the call with `status` unless it has already been finished.
  void FinishOnce(const grpc::Status& status);

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  void OnSnapshot(const CBSnapshotData& snapshot, bool first = false);
  void FinishLocked(const grpc::Status& status);
  void StartWriteLocked(SharedEventBytes event);

  // What the write bound's alarm reaches: the call, until OnDone. The alarm's callback may run
  // after the writer is gone.
  struct Watch {
    std::recursive_mutex mutex;
    grpc::CallbackServerContext* context = nullptr;
    std::uint64_t write = 0;  // the write now watched; 0: none
  };

  ClipboardSyncManager& manager_;
  CBSyncPeerServerImpl& server_;
  std::uint64_t peer_id_ = 0;
  std::uint32_t peer_capabilities_ = 0;
  std::int32_t observer_id_ = 0;
  bool initialized_ = false;

  std::mutex mutex_;
  SharedEventBytes in_flight_;
  SharedEventBytes pending_;
  bool finished_ = false;
  std::uint64_t writes_started_ = 0;
  // The copy given to WriteFirst: the clipboard's watch may hand it over once more.
  std::optional<std::pair<std::int32_t, std::int64_t>> first_;
  const std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
  std::unique_ptr<grpc::Alarm> write_alarm_;
};

}  // namespace zelko
