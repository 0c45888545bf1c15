#include "sync/cb_event_stream_writer.h"

#include "common/logging.h"
#include "config/config_manager.h"
#include "sync/cb_sync_peer_server_impl.h"
#include "sync/clipboard_sync_manager.h"
#include "sync/wire_mapping.h"

namespace zelko {

bool CbEventStreamWriter::Initialize(std::uint64_t peer_id, std::uint32_t peer_capabilities) {
  peer_id_ = peer_id;
  peer_capabilities_ = peer_capabilities;
  std::int32_t id = manager_.environment().clipboard->AddObserver(
      [this](const CBSnapshotData& snapshot) { OnSnapshot(snapshot); });
  if (id == 0) {
    LOG_ERROR("CbEventStreamWriter: failed to add observer for peer!");
    return false;
  }
  observer_id_ = id;
  initialized_ = true;
  manager_.AdjustActiveStreams(peer_id_, +1);
  return true;
}

void CbEventStreamWriter::OnSnapshot(const CBSnapshotData& snapshot) {
  const SyncEnvironment& env = manager_.environment();
  const std::uint32_t link = env.config->GetLink();
  if (!SubscriberTakes(snapshot, link, peer_capabilities_)) return;
  // Built and serialized once for every subscriber that takes this snapshot.
  auto event = server_.event_cache().Get(snapshot, [&] {
    return BuildClipboardEvent(snapshot, link, peer_capabilities_, *env.access_keys,
                               manager_.markup_code_page());
  });
  if (!event) return;
  std::lock_guard lock(mutex_);
  if (finished_) return;
  if (in_flight_) {
    pending_ = std::move(event);  // an older pending event is superseded
    return;
  }
  in_flight_ = std::move(event);
  StartWrite(in_flight_.get());
}

void CbEventStreamWriter::OnWriteDone(bool ok) {
  if (ok) manager_.CountTransfer(peer_id_, true);  // the manager's lock, not under ours
  std::lock_guard lock(mutex_);
  in_flight_.reset();
  if (!ok) {
    if (!finished_) {
      LOG_ERROR("CbEventStreamWriter: unexpected error on writing!");
      FinishLocked(grpc::Status(grpc::StatusCode::INTERNAL, "Error On Writing"));
    }
    return;
  }
  if (pending_ && !finished_) {
    in_flight_ = std::move(pending_);
    StartWrite(in_flight_.get());
  }
}

void CbEventStreamWriter::OnCancel() {
  LOG_WARN("CbEventStreamWriter: OnCancel!");
  FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"));
}

void CbEventStreamWriter::FinishOnce(const grpc::Status& status) {
  std::lock_guard lock(mutex_);
  FinishLocked(status);
}

void CbEventStreamWriter::FinishLocked(const grpc::Status& status) {
  if (finished_) return;
  finished_ = true;
  pending_.reset();
  Finish(status);
}

void CbEventStreamWriter::OnDone() {
  LOG_WARN("CbEventStreamWriter: OnDone!");
  // The place first: once this stream is no longer watching, a new subscriber may have it.
  server_.ReleaseStream(peer_id_, this);
  // Outside the writer's lock: RemoveObserver waits for a running OnSnapshot, which takes it.
  if (observer_id_ != 0) {
    manager_.environment().clipboard->RemoveObserver(observer_id_);
    observer_id_ = 0;
  }
  if (initialized_) manager_.AdjustActiveStreams(peer_id_, -1);
  delete this;
}

}  // namespace zelko
