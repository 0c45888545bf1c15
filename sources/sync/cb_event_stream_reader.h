#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clipboardsync.grpc.pb.h"
#include "sync/rpc_tracker.h"

namespace zelko {

class CBSyncPeerClientImpl;

// One event as the subscription receives it: parsed by ParseReceivedEvent, which takes a
// string field that is not UTF-8 with U+FFFD in place of each bad byte where the generated
// parser would refuse the event and so end the stream.
struct ReceivedEvent {
  clipboardsync::ClipboardDataEvent event;
  bool repaired = false;
  // Set instead of parsing when the file lists hold more than kMaxReceivedEntries entries: the
  // list would be refused whole anyway, and parsing a million entries first costs hundreds of
  // MiB that the heap keeps. The event is left empty; the stream goes on.
  bool oversized_list = false;
  // The serialized size, so that the reader can let go of a large event's memory.
  std::size_t wire_bytes = 0;
};

}  // namespace zelko

template <>
class grpc::SerializationTraits<zelko::ReceivedEvent, void> {
 public:
  static grpc::Status Serialize(const zelko::ReceivedEvent& message, grpc::ByteBuffer* buffer,
                                bool* own_buffer);
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer, zelko::ReceivedEvent* message);
};

namespace zelko {

// SyncClipboard as this reader calls it: the generated request, the lenient ReceivedEvent in
// place of the generated response type.
using LenientSyncStub =
    grpc::TemplatedGenericStub<clipboardsync::ClipboardSyncRequest, ReceivedEvent>;

// One open subscription to a peer: writes every received event into the local clipboard, one
// at a time (the next read is asked for only after the event has been handled). Deletes itself
// in OnDone.
//
// SyncClipboard is server-streaming, but the generic stub's callback calls are unary or
// bidirectional only. A bidirectional call whose client writes one message and half-closes with
// it is the same on the wire (one request with the end of the client's stream, then the events),
// so the reader is a bidirectional reactor that writes its request once, as its last.
class CbEventStreamReader final
    : public grpc::ClientBidiReactor<clipboardsync::ClipboardSyncRequest, ReceivedEvent> {
 public:
  CbEventStreamReader(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<RpcTracker> tracker,
                      std::uint64_t peer_id, std::shared_ptr<CBSyncPeerClientImpl> client);

  // `seen`: what we have seen (FormatSeen), on a subscription that links the peer again.
  void Start(const clipboardsync::ClipboardSyncRequest& request,
             const std::optional<std::string>& seen);

  // Ends the subscription (OnDone follows on a transport thread).
  void Cancel() { context_.TryCancel(); }

  void OnReadDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;
  void ProcessEvent(const clipboardsync::ClipboardDataEvent& event);

 private:
  LenientSyncStub stub_;
  // The method's full name, kept for the call's life, whatever the channel keeps of it.
  const std::string method_;
  TrackedClientContext context_;
  clipboardsync::ClipboardSyncRequest request_;
  ReceivedEvent received_;
  const std::uint64_t peer_id_;
  std::shared_ptr<CBSyncPeerClientImpl> client_;
  std::int64_t started_ms_ = 0;
  bool received_any_ = false;
};

}  // namespace zelko
