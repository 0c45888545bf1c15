#include "sync/cb_event_stream_reader.h"

#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <string>
#include <vector>

#include "clipboard/received_files.h"
#include "common/logging.h"
#include "common/time_util.h"
#include "config/config_manager.h"
#include "sync/cb_sync_peer_client_impl.h"
#include "sync/clipboard_sync_manager.h"
#include "sync/latest_copy.h"
#include "sync/wire_mapping.h"

grpc::Status grpc::SerializationTraits<zelko::ReceivedEvent>::Serialize(
    const zelko::ReceivedEvent& message, grpc::ByteBuffer* buffer, bool* own_buffer) {
  return grpc::GenericSerialize<grpc::ProtoBufferWriter, clipboardsync::ClipboardDataEvent>(
      message.event, buffer, own_buffer);
}

grpc::Status grpc::SerializationTraits<zelko::ReceivedEvent>::Deserialize(
    grpc::ByteBuffer* buffer, zelko::ReceivedEvent* message) {
  if (buffer == nullptr) return {grpc::StatusCode::INTERNAL, "No payload"};
  message->wire_bytes = buffer->Length();
  message->oversized_list = false;
  {
    // One pass over the tags before the parse; an image's data is skipped by its length.
    grpc::ProtoBufferReader scan(buffer);
    if (scan.status().ok() && zelko::CountReceivedEntries(scan, zelko::kMaxReceivedEntries) >
                                  zelko::kMaxReceivedEntries) {
      message->oversized_list = true;
      buffer->Clear();
      return grpc::Status::OK;  // an error here would end the stream
    }
  }
  bool parsed = false;
  {
    // The usual case: straight from the received slices.
    grpc::ProtoBufferReader reader(buffer);
    parsed = reader.status().ok() && message->event.ParseFromZeroCopyStream(&reader);
  }
  if (!parsed) {
    // Flattened once, for the lenient parse.
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (buffer->Dump(&slices).ok()) {
      for (const auto& slice : slices) {
        bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
      message->event.Clear();
      parsed = zelko::ParseReceivedEvent(bytes, &message->event, &message->repaired);
    }
  }
  buffer->Clear();
  return parsed ? grpc::Status::OK
                : grpc::Status(grpc::StatusCode::INTERNAL, "Failed to parse a clipboard event");
}

namespace zelko {

namespace {

// Events up to this size keep their message's allocations for the next one.
constexpr std::size_t kKeptEventBytes = std::size_t{1} << 20;

}  // namespace

CbEventStreamReader::CbEventStreamReader(std::shared_ptr<grpc::Channel> channel,
                                         std::shared_ptr<RpcTracker> tracker, std::uint64_t peer_id,
                                         std::shared_ptr<CBSyncPeerClientImpl> client)
    : stub_(std::move(channel)),
      method_("/clipboardsync.ClipboardSyncService/SyncClipboard"),
      context_(std::move(tracker)),
      peer_id_(peer_id),
      client_(std::move(client)) {}

void CbEventStreamReader::Start(const clipboardsync::ClipboardSyncRequest& request,
                                const std::optional<std::string>& seen) {
  request_ = request;
  if (seen) context_.AddMetadata(kSeenMetadataKey, *seen);
  started_ms_ = SteadyMillis();
  // What the generated stub's SyncClipboard does, with the lenient event type: the one request
  // goes with the end of this side's stream.
  stub_.PrepareBidiStreamingCall(&context_, method_, grpc::StubOptions(), this);
  StartWriteLast(&request_, grpc::WriteOptions());
  StartRead(&received_);
  StartCall();
}

void CbEventStreamReader::OnReadDone(bool ok) {
  if (!ok) return;  // OnDone follows
  received_any_ = true;
  if (received_.oversized_list) {
    LOG_WARN("CbEventStreamReader: dropped a list of more than {} entries from peer {:x} unread",
             kMaxReceivedEntries, peer_id_);
  } else {
    client_->manager().CountTransfer(peer_id_, false);
    if (received_.repaired) {
      LOG_WARN("CbEventStreamReader: peer {:x} sent text that is not UTF-8; replaced", peer_id_);
    }
    ProcessEvent(received_.event);
  }
  if (received_.wire_bytes > kKeptEventBytes) {
    // Clear keeps every string's and repeated field's allocation for reuse: a 20 MB image
    // would stay held by this stream until its next event, a large list for good.
    received_.event = clipboardsync::ClipboardDataEvent();
  } else {
    received_.event.Clear();
  }
  received_.repaired = false;
  StartRead(&received_);
}

void CbEventStreamReader::OnDone(const grpc::Status& status) {
  LOG_WARN("CbEventStreamReader: finished for peer {:x}, status={:?}", peer_id_,
           status.error_message());
  client_->OnStreamEnded(this, received_any_ || SteadyMillis() - started_ms_ >= kSettledStreamMs);
  ClipboardSyncManager& manager = client_->manager();
  manager.AdjustActiveStreams(peer_id_, -1);
  manager.ReportClientStatus(*client_, false, status.error_message());
  delete this;
}

void CbEventStreamReader::ProcessEvent(const clipboardsync::ClipboardDataEvent& event) {
  const ClipboardSyncManager& manager = client_->manager();
  const SyncEnvironment& env = manager.environment();
  const bool placed =
      ApplyReceivedWrite(*env.clipboard, MapReceivedEvent(event, env.config->GetLink(), peer_id_,
                                                          client_, manager.markup_code_page()));
  client_->manager().latest_copy().Received(peer_id_, {event.timestamp(), event.sequence()},
                                            placed);
}

}  // namespace zelko
