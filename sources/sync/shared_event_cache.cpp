/*
 * Serializes a clipboard event once and hands the same bytes to later callers with the same
 * snapshot. A lookup locks a weak reference to the last cached bytes and compares the snapshot
 * with their key; if either fails, the event is built, serialized and remembered in their place.
 * One mutex guards the key, the bytes and the counter. File lists bypass the cache.
 */
#include "sync/shared_event_cache.h"

#include <grpcpp/support/slice.h>

#include <string_view>

namespace zelko {

namespace {

std::size_t TextHash(const CBTextData& text) {
  std::hash<std::string_view> hash;
  std::size_t h = hash(text.text);
  h = h * 31 + hash(text.rtf);
  h = h * 31 + hash(text.html);
  return h;
}

}  // namespace

// The string is handed to the slice, whose destroy callback deletes it when the last reference
// goes, so the serialized bytes are not copied again.
grpc::ByteBuffer SerializeToSingleSlice(const google::protobuf::MessageLite& message) {
  auto* bytes = new std::string();
  message.SerializeToString(bytes);
  grpc::Slice slice(
      bytes->data(), bytes->size(), [](void* owner) { delete static_cast<std::string*>(owner); },
      bytes);
  return grpc::ByteBuffer(&slice, 1);
}

bool SharedEventCache::Cacheable(const CBSnapshotData& snapshot) {
  return snapshot.content.index() != kContentFiles;
}

SharedEventCache::Key SharedEventCache::MakeKey(const CBSnapshotData& snapshot) {
  Key key;
  key.sequence = snapshot.sequence;
  key.time = snapshot.time;
  key.mime = snapshot.mime;
  key.kind = snapshot.content.index();
  if (const auto* text = std::get_if<CBTextData>(&snapshot.content)) {
    key.text_hash = TextHash(*text);
    key.text_size = text->text.size() + text->rtf.size() + text->html.size();
  } else if (const auto* image = std::get_if<CBImageData>(&snapshot.content)) {
    key.body = image->png;
    key.body_address = image->png.get();
    key.a = image->width;
    key.b = image->height;
  } else if (const auto* audio = std::get_if<CBAudioData>(&snapshot.content)) {
    key.body = audio->data;
    key.body_address = audio->data.get();
    key.a = audio->sample_rate;
    key.b = audio->extra_int32;
    key.c = audio->duration;
  }
  return key;
}

bool SharedEventCache::Matches(const Key& key, const CBSnapshotData& snapshot) {
  if (key.sequence != snapshot.sequence || key.time != snapshot.time ||
      key.kind != snapshot.content.index() || key.mime != snapshot.mime) {
    return false;
  }
  if (const auto* text = std::get_if<CBTextData>(&snapshot.content)) {
    // Lengths come first, so a text of another total size is refused without hashing it.
    return key.text_size == text->text.size() + text->rtf.size() + text->html.size() &&
           key.text_hash == TextHash(*text);
  }
  const SharedBytes* body = nullptr;
  if (const auto* image = std::get_if<CBImageData>(&snapshot.content)) {
    if (key.a != image->width || key.b != image->height) return false;
    body = &image->png;
  } else if (const auto* audio = std::get_if<CBAudioData>(&snapshot.content)) {
    if (key.a != audio->sample_rate || key.b != audio->extra_int32 || key.c != audio->duration) {
      return false;
    }
    body = &audio->data;
  } else {
    return false;
  }
  // A snapshot without a body matches only a key that was made without one.
  if (!*body) return key.body_address == nullptr;
  // The address alone could be a new buffer where a freed one was; the weak reference proves
  // the remembered buffer is still the one at that address.
  return key.body_address == body->get() && key.body.lock() == *body;
}

SharedEventBytes SharedEventCache::Get(const CBSnapshotData& snapshot, const Builder& build) {
  const bool cacheable = Cacheable(snapshot);
  // Built under the lock: the observers of one change run one after another, and the second
  // one must find what the first one built rather than build it again.
  std::lock_guard lock(mutex_);
  if (cacheable) {
    // Locking first takes a strong reference, so the bytes cannot go away between the comparison
    // and the return.
    if (auto bytes = bytes_.lock(); bytes && Matches(key_, snapshot)) return bytes;
  }
  // `build` runs with the mutex held, so it must not call Get or builds() on this cache.
  auto event = build();
  if (!event) return nullptr;
  ++builds_;
  auto bytes = std::make_shared<const grpc::ByteBuffer>(SerializeToSingleSlice(*event));
  event.reset();
  if (cacheable) {
    key_ = MakeKey(snapshot);
    // One snapshot is remembered at a time: a new one displaces the former even while writers
    // still hold its bytes.
    bytes_ = bytes;
  }
  return bytes;
}

std::size_t SharedEventCache::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

}  // namespace zelko
