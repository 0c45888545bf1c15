#include "sync/cb_event_stream_reader.h"

#include "common/logging.h"
#include "common/time_util.h"
#include "config/config_manager.h"
#include "sync/cb_sync_peer_client_impl.h"
#include "sync/clipboard_sync_manager.h"

namespace zelko {

CbEventStreamReader::CbEventStreamReader(std::shared_ptr<grpc::Channel> channel,
                                         std::shared_ptr<RpcTracker> tracker, std::uint64_t peer_id,
                                         std::shared_ptr<CBSyncPeerClientImpl> client)
    : channel_(std::move(channel)),
      stub_(clipboardsync::ClipboardSyncService::NewStub(channel_)),
      context_(std::move(tracker)),
      peer_id_(peer_id),
      client_(std::move(client)) {}

void CbEventStreamReader::Start(const clipboardsync::ClipboardSyncRequest& request) {
  request_ = request;
  started_ms_ = SteadyMillis();
  stub_->async()->SyncClipboard(&context_, &request_, this);
  StartRead(&event_);
  StartCall();
}

void CbEventStreamReader::OnReadDone(bool ok) {
  if (!ok) return;  // OnDone follows
  received_any_ = true;
  client_->manager().CountTransfer(peer_id_, false);
  ProcessEvent(event_);
  event_.Clear();
  StartRead(&event_);
}

void CbEventStreamReader::OnDone(const grpc::Status& status) {
  LOG_WARN("CbEventStreamReader: finished for peer {:x}, status={}", peer_id_,
           status.error_message());
  client_->OnStreamEnded(received_any_ || SteadyMillis() - started_ms_ >= kSettledStreamMs);
  ClipboardSyncManager& manager = client_->manager();
  manager.AdjustActiveStreams(peer_id_, -1);
  manager.NotifyPeerClientStatus(peer_id_, false);
  delete this;
}

void CbEventStreamReader::ProcessEvent(const clipboardsync::ClipboardDataEvent& event) {
  const SyncEnvironment& env = client_->manager().environment();
  std::uint32_t link = env.config->GetLink();
  ClipboardInstance& clipboard = *env.clipboard;
  switch (event.content_case()) {
    case clipboardsync::ClipboardDataEvent::kTextData: {
      if (!(link & kLinkText)) return;
      const auto& text = event.text_data();
      LOG_INFO("CbEventStreamReader: get text from peer {:x}, {} bytes", peer_id_,
               text.text().size());
      clipboard.SetText(CBTextWriteParams{text.text(), text.rtf(), text.html(), event.mime()});
      break;
    }
    case clipboardsync::ClipboardDataEvent::kImageData: {
      if (!(link & kLinkImage)) return;
      const auto& image = event.image_data();
      LOG_INFO("CbEventStreamReader: get {}x{} ({} bytes) image from peer {:x}", image.width(),
               image.height(), image.data().size(), peer_id_);
      if (image.data().empty()) return;
      CBImageWriteParams params;
      params.width = image.width();
      params.height = image.height();
      params.mime = event.mime();
      params.data.assign(image.data().begin(), image.data().end());
      clipboard.SetImage(params);
      break;
    }
    case clipboardsync::ClipboardDataEvent::kAudioData: {
      if (!(link & kLinkAudio)) return;
      const auto& audio = event.audio_data();
      LOG_INFO("CbEventStreamReader: get {}Hz ({} seconds, {} bytes) audio from peer {:x}",
               audio.sample_rate(), audio.duration(), audio.data().size(), peer_id_);
      if (audio.data().empty()) return;
      CBAudioWriteParams params;
      params.sample_rate = audio.sample_rate();
      params.extra_int32 = audio.extra_int32();
      params.duration = audio.duration();
      params.mime = event.mime();
      params.data.assign(audio.data().begin(), audio.data().end());
      clipboard.SetAudio(params);
      break;
    }
    case clipboardsync::ClipboardDataEvent::kFileList: {
      const auto& list = event.file_list();
      if (!(link & kLinkFile) || list.entries_size() == 0) return;
      LOG_INFO("CbEventStreamReader: get {} file(s) from peer {:x}.", list.entries_size(),
               peer_id_);
      std::vector<CBRemoteFileEntry> files;
      files.reserve(static_cast<std::size_t>(list.entries_size()));
      for (const auto& entry : list.entries()) {
        if (!entry.is_directory() && entry.access_key().empty()) {
          LOG_WARN("CbEventStreamReader: file without a valid access key? ignore");
          continue;
        }
        CBRemoteFileEntry file;
        file.rel = entry.rel_name();
        file.size = static_cast<std::uint64_t>(entry.size());
        file.attributes = entry.attributes();
        file.creation_time = entry.creation_time();
        file.last_access_time = entry.last_access_time();
        file.last_write_time = entry.last_write_time();
        file.is_directory = entry.is_directory();
        file.random_access = entry.random_access();
        if (!entry.is_directory()) {
          file.access_key = entry.access_key();
          file.reader = client_;
        }
        files.push_back(std::move(file));
      }
      clipboard.SetFiles(files);
      break;
    }
    case clipboardsync::ClipboardDataEvent::CONTENT_NOT_SET:
      break;
  }
}

}  // namespace zelko
