#include "sync/cb_event_stream_writer.h"

#include <chrono>

#include "common/logging.h"
#include "config/config_manager.h"
#include "sync/cb_sync_peer_server_impl.h"
#include "sync/clipboard_sync_manager.h"
#include "sync/wire_mapping.h"

namespace zelko {

CbEventStreamWriter::CbEventStreamWriter(ClipboardSyncManager& manager,
                                         CBSyncPeerServerImpl& server,
                                         grpc::CallbackServerContext* context)
    : manager_(manager), server_(server) {
  watch_->context = context;
}

void CbEventStreamWriter::StartWriteLocked(SharedEventBytes event) {
  in_flight_ = std::move(event);
  const std::uint64_t write = ++writes_started_;
  // Generous for a large image on a slow link; a link that carries nothing is caught.
  const auto bound =
      manager_.environment().write_bound +
      std::chrono::milliseconds(in_flight_->Length() / (std::size_t{256} * 1024) * 1000);
  {
    std::lock_guard watch(watch_->mutex);
    watch_->write = write;
  }
  // A new alarm per write: the last one's callback (cancelled) may still be on its way.
  write_alarm_ = std::make_unique<grpc::Alarm>();
  write_alarm_->Set(std::chrono::system_clock::now() + bound,
                    [watch = watch_, write, peer = peer_id_, bound](bool fired) {
                      if (!fired) return;
                      std::lock_guard lock(watch->mutex);
                      if (!watch->context || watch->write != write) return;
                      LOG_WARN(
                          "CbEventStreamWriter: a write to peer {:x} did not complete in {} s; "
                          "ending the stream",
                          peer, std::chrono::duration_cast<std::chrono::seconds>(bound).count());
                      watch->context->TryCancel();
                    });
  StartWrite(in_flight_.get());
}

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

void CbEventStreamWriter::WriteFirst(const CBSnapshotData& snapshot) { OnSnapshot(snapshot, true); }

void CbEventStreamWriter::OnSnapshot(const CBSnapshotData& snapshot, bool first) {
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
  const std::pair key{snapshot.sequence, snapshot.time};
  if (first) {
    if (writes_started_ > 0 || in_flight_ || pending_) return;  // a newer change went first
    first_ = key;
  } else if (first_ == key) {
    return;
  }
  if (in_flight_) {
    pending_ = std::move(event);  // an older pending event is superseded
    return;
  }
  StartWriteLocked(std::move(event));
}

void CbEventStreamWriter::OnWriteDone(bool ok) {
  if (ok) manager_.CountTransfer(peer_id_, true);  // the manager's lock, not under ours
  std::lock_guard lock(mutex_);
  in_flight_.reset();
  {
    std::lock_guard watch(watch_->mutex);
    watch_->write = 0;
  }
  if (write_alarm_) write_alarm_->Cancel();
  if (!ok) {
    if (!finished_) {
      LOG_ERROR("CbEventStreamWriter: unexpected error on writing!");
      FinishLocked(grpc::Status(grpc::StatusCode::INTERNAL, "Error On Writing"));
    }
    return;
  }
  if (pending_ && !finished_) StartWriteLocked(std::move(pending_));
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
  {
    std::lock_guard watch(watch_->mutex);
    watch_->context = nullptr;
  }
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
