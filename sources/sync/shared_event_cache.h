#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "clipboard/clipboard_model.h"
#include "clipboardsync.pb.h"

namespace zelko {

// One serialized ClipboardDataEvent, written unchanged to every subscriber that takes it. The
// buffer is one reference-counted slice: each write references it, none copies it.
using SharedEventBytes = std::shared_ptr<const grpc::ByteBuffer>;

// `message` serialized into a single slice that owns its bytes.
grpc::ByteBuffer SerializeToSingleSlice(const google::protobuf::MessageLite& message);

// Every subscriber that takes a snapshot gets the same event (the "link" bits and the
// subscriber's capabilities only decide whether it gets one), so each snapshot is built and
// serialized once: ten subscribers of a 20 MB image hold one 20 MB buffer, not ten. The cache
// keeps only a weak reference: the bytes live while a writer still holds them, no longer.
class SharedEventCache {
 public:
  using Builder = std::function<std::unique_ptr<clipboardsync::ClipboardDataEvent>()>;
  // The bytes of the event that `build` makes for `snapshot`; the cached bytes when the same
  // content was asked for before and a writer still holds them. nullptr when `build` gives
  // nothing. File lists are built every time: they are small, and their access keys are
  // registered by the build.
  SharedEventBytes Get(const CBSnapshotData& snapshot, const Builder& build);

  // How many events were built and serialized (for tests and the benchmark).
  std::size_t builds() const;

 private:
  // What identifies a snapshot's content without holding it: its header, and for bodies the
  // shared buffer (watched weakly: while it lives, no other buffer has its address), for text
  // the lengths and hashes of its three forms.
  struct Key {
    std::int32_t sequence = 0;
    std::int64_t time = 0;
    std::string mime;
    std::size_t kind = 0;
    std::weak_ptr<const Bytes> body;
    const Bytes* body_address = nullptr;
    std::int32_t a = 0, b = 0, c = 0;  // width/height, or the audio's three integers
    std::size_t text_hash = 0;
    std::size_t text_size = 0;
  };
  static bool Cacheable(const CBSnapshotData& snapshot);
  static Key MakeKey(const CBSnapshotData& snapshot);
  static bool Matches(const Key& key, const CBSnapshotData& snapshot);

  mutable std::mutex mutex_;
  Key key_;
  std::weak_ptr<const grpc::ByteBuffer> bytes_;
  std::size_t builds_ = 0;
};

}  // namespace zelko
