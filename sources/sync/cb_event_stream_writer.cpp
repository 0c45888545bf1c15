#include "sync/cb_event_stream_writer.h"

#include "clipboard/access_key_registry.h"
#include "common/logging.h"
#include "config/config_manager.h"
#include "sync/clipboard_sync_manager.h"

namespace zelko {

namespace {

void FillFileEntry(const CBFileEntry& entry, std::int32_t sequence, AccessKeyRegistry& access_keys,
                   clipboardsync::FileEntry* out) {
  out->set_rel_name(entry.rel);
  out->set_size(static_cast<std::int64_t>(entry.size));
  out->set_attributes(entry.attributes);
  out->set_creation_time(entry.creation_time);
  out->set_last_access_time(entry.last_access_time);
  out->set_last_write_time(entry.last_write_time);
  out->set_is_directory(entry.is_directory);
  out->set_random_access(entry.random_access);
  if (entry.provider) out->set_access_key(access_keys.Register(sequence, entry.provider));
}

}  // namespace

std::unique_ptr<clipboardsync::ClipboardDataEvent> CbEventStreamWriter::BuildEvent(
    const CBSnapshotData& snapshot, std::uint32_t link, std::uint32_t peer_capabilities,
    AccessKeyRegistry& access_keys) {
  auto event = std::make_unique<clipboardsync::ClipboardDataEvent>();
  switch (snapshot.content.index()) {
    case kContentText: {
      if (!(link & kLinkText) || !(peer_capabilities & clipboardsync::PEER_CAPBILITIES_CB_TEXT)) {
        return nullptr;
      }
      const auto& text = std::get<CBTextData>(snapshot.content);
      auto* out = event->mutable_text_data();
      out->set_text(text.text);
      out->set_html(text.html);
      out->set_rtf(text.rtf);
      break;
    }
    case kContentImage: {
      if (!(link & kLinkImage) || !(peer_capabilities & clipboardsync::PEER_CAPBILITIES_CB_IMAGE)) {
        return nullptr;
      }
      const auto& image = std::get<CBImageData>(snapshot.content);
      auto* out = event->mutable_image_data();
      out->set_width(image.width);
      out->set_height(image.height);
      if (image.png) out->set_data(image.png->data(), image.png->size());
      break;
    }
    case kContentAudio: {
      if (!(link & kLinkAudio) || !(peer_capabilities & clipboardsync::PEER_CAPBILITIES_CB_AUDIO)) {
        return nullptr;
      }
      const auto& audio = std::get<CBAudioData>(snapshot.content);
      auto* out = event->mutable_audio_data();
      out->set_sample_rate(audio.sample_rate);
      out->set_extra_int32(audio.extra_int32);
      out->set_duration(audio.duration);
      if (audio.data) out->set_data(audio.data->data(), audio.data->size());
      break;
    }
    case kContentFiles: {
      if (!(link & kLinkFile) || !(peer_capabilities & clipboardsync::PEER_CAPBILITIES_CB_FILE)) {
        return nullptr;
      }
      auto* out = event->mutable_file_list();
      for (const auto& entry : std::get<CBFileList>(snapshot.content)) {
        FillFileEntry(entry, snapshot.sequence, access_keys, out->add_entries());
      }
      break;
    }
    default:
      return nullptr;
  }
  event->set_sequence(snapshot.sequence);
  event->set_timestamp(snapshot.time);
  event->set_mime(snapshot.mime);
  return event;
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

void CbEventStreamWriter::OnSnapshot(const CBSnapshotData& snapshot) {
  const SyncEnvironment& env = manager_.environment();
  auto event = BuildEvent(snapshot, env.config->GetLink(), peer_capabilities_, *env.access_keys);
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
  // Outside the writer's lock: RemoveObserver waits for a running OnSnapshot, which takes it.
  if (observer_id_ != 0) {
    manager_.environment().clipboard->RemoveObserver(observer_id_);
    observer_id_ = 0;
  }
  if (initialized_) manager_.AdjustActiveStreams(peer_id_, -1);
  delete this;
}

}  // namespace zelko
