#pragma once

#include <grpcpp/support/client_callback.h>

#include <cstdint>
#include <memory>

#include "clipboardsync.grpc.pb.h"
#include "sync/rpc_tracker.h"

namespace zelko {

class CBSyncPeerClientImpl;

// One open subscription to a peer: writes every received event into the local clipboard, one
// at a time (the next read is asked for only after the event has been handled). Deletes itself
// in OnDone.
class CbEventStreamReader final
    : public grpc::ClientReadReactor<clipboardsync::ClipboardDataEvent> {
 public:
  CbEventStreamReader(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<RpcTracker> tracker,
                      std::uint64_t peer_id, std::shared_ptr<CBSyncPeerClientImpl> client);

  void Start(const clipboardsync::ClipboardSyncRequest& request);

  void OnReadDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;
  void ProcessEvent(const clipboardsync::ClipboardDataEvent& event);

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<clipboardsync::ClipboardSyncService::Stub> stub_;
  TrackedClientContext context_;
  clipboardsync::ClipboardSyncRequest request_;
  clipboardsync::ClipboardDataEvent event_;
  const std::uint64_t peer_id_;
  std::shared_ptr<CBSyncPeerClientImpl> client_;
  std::int64_t started_ms_ = 0;
  bool received_any_ = false;
};

}  // namespace zelko
