#include "clipboard/remote_file_reader.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "clipboard/received_files.h"
#include "common/one_shot.h"

namespace zelko {

// One range of a body, fetched once and shared by every read that falls into it.
struct RemoteChunk {
  std::int64_t offset = 0;
  // The peer's bytes, or nullopt when the read failed or the pending set was failed.
  OneShot<std::optional<Bytes>> fetched;
};

namespace {

RemoteReadOptions WithChunkSizeInBounds(RemoteReadOptions options) {
  options.chunk_size = std::clamp<std::int64_t>(options.chunk_size, 4096, kMaxRemoteReadLength);
  return options;
}

}  // namespace

bool PendingRemoteChunks::Add(const std::shared_ptr<RemoteChunk>& chunk) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  std::erase_if(chunks_, [](const std::weak_ptr<RemoteChunk>& c) { return c.expired(); });
  chunks_.push_back(chunk);
  return true;
}

void PendingRemoteChunks::FailAll() {
  std::vector<std::weak_ptr<RemoteChunk>> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    all.swap(chunks_);
  }
  for (auto& weak : all) {
    // A chunk that has its bytes already keeps them.
    if (auto chunk = weak.lock()) chunk->fetched.Set(std::nullopt);
  }
}

RemoteFileReader::RemoteFileReader(CBRemoteFileEntry entry, const RemoteReadOptions& options,
                                   std::shared_ptr<PendingRemoteChunks> pending)
    : entry_(std::move(entry)),
      // Received sizes are checked to be at most 2^62; kept so here too, since every offset is
      // computed from it.
      size_(static_cast<std::int64_t>(std::min(entry_.size, kMaxReceivedFileSize))),
      options_(WithChunkSizeInBounds(options)),
      pending_(std::move(pending)) {}

RemoteFileReader::~RemoteFileReader() = default;

bool RemoteFileReader::Read(std::int64_t offset, std::int64_t size, std::vector<Segment>& out) {
  if (offset < 0) return false;
  if (offset >= size_ || size <= 0) return true;  // at or past the end: nothing, as a file
  size = std::min(size, size_ - offset);
  std::lock_guard lock(mutex_);
  while (size > 0) {
    const std::int64_t index = offset / options_.chunk_size;
    auto chunk = GetChunk(index);
    if (!chunk) return false;
    if (entry_.random_access && forward_ && options_.read_ahead_chunks > 0) {
      for (int i = 1; i <= options_.read_ahead_chunks; ++i)
        GetChunk(index + i, /*start_only=*/true);
    }
    const std::optional<Bytes>* fetched = chunk->fetched.WaitFor(options_.read_timeout);
    if (!fetched || !*fetched) {
      chunks_.erase(index);  // a later read asks again; a late answer is dropped
      return false;
    }
    const Bytes& bytes = **fetched;
    const std::int64_t in_chunk = offset - chunk->offset;
    const auto available = static_cast<std::int64_t>(bytes.size()) - in_chunk;
    if (available <= 0) return false;  // the peer's body is shorter than announced
    const std::int64_t take = std::min(size, available);
    out.push_back({chunk, bytes.data() + in_chunk, static_cast<std::size_t>(take)});
    offset += take;
    size -= take;
    forward_ = true;
    last_index_ = index;
    Evict(index);
  }
  return true;
}

// The chunk at `index`, fetched if needed. Bodies that are not random access are only read in
// order: going back fails, going forward fetches (and drops) what lies between.
std::shared_ptr<RemoteChunk> RemoteFileReader::GetChunk(std::int64_t index, bool start_only) {
  if (index * options_.chunk_size >= size_) return nullptr;
  if (auto it = chunks_.find(index); it != chunks_.end()) return it->second;
  if (!entry_.random_access) {
    if (start_only) return nullptr;
    if (index < next_sequential_) return nullptr;
    while (next_sequential_ < index) {
      auto skipped = Fetch(next_sequential_);
      // Not given up on a timeout: a later read of exactly this chunk waits for it again.
      const std::optional<Bytes>* fetched =
          skipped->fetched.WaitUntilSet(std::chrono::steady_clock::now() + options_.read_timeout);
      if (!fetched || !*fetched) return nullptr;
      chunks_.erase(next_sequential_);
      ++next_sequential_;
    }
    ++next_sequential_;
  } else if (last_index_ >= 0 && index != last_index_ && index != last_index_ + 1 && !start_only) {
    forward_ = false;  // a jump: no read-ahead until the reader goes forward again
  }
  return Fetch(index);
}

std::shared_ptr<RemoteChunk> RemoteFileReader::Fetch(std::int64_t index) {
  auto chunk = std::make_shared<RemoteChunk>();
  chunk->offset = index * options_.chunk_size;
  const std::int64_t length = std::min(options_.chunk_size, size_ - chunk->offset);
  chunks_[index] = chunk;
  if (!entry_.reader || !pending_->Add(chunk)) {
    chunk->fetched.Set(std::nullopt);
    return chunk;
  }
  entry_.reader->AsyncReadData(
      entry_.access_key, chunk->offset, length, [chunk](int status, std::optional<Bytes> data) {
        // Dropped when the read timed out or the pending set was failed first.
        chunk->fetched.Set(status == kReadOk ? std::move(data) : std::nullopt);
      });
  return chunk;
}

void RemoteFileReader::Evict(std::int64_t current) {
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    const bool keep = it->first >= current - 1 && it->first <= current + options_.read_ahead_chunks;
    it = keep ? std::next(it) : chunks_.erase(it);
  }
}

}  // namespace zelko
