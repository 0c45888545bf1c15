#pragma once

// Reads of a file body that stays on a peer, as a program reading a received file makes them:
// arbitrary offsets and sizes, served from aligned chunks fetched once through the peer reader
// and shared by every read that falls into them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "clipboard/clipboard_model.h"

namespace zelko {

struct RemoteChunk;

struct RemoteReadOptions {
  // How long one chunk may take before the read that waits for it fails.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // Bytes per remote read, kept within 4,096 bytes .. kMaxRemoteReadLength (below the peer's
  // 4 MiB reply limit), and how many chunks to fetch ahead of a reader going forward.
  std::int64_t chunk_size = std::int64_t{2} * 1024 * 1024;
  int read_ahead_chunks = 1;
};

// Every chunk still in flight among a set of readers, so that a stop can fail them at once
// instead of letting readers wait out their deadline.
class PendingRemoteChunks {
 public:
  // Fails every chunk in flight and every chunk asked for later: waiting reads return false
  // now, and later reads fail without asking the peer.
  void FailAll();

 private:
  friend class RemoteFileReader;
  // False once stopping: the chunk must then be failed by the caller.
  bool Add(const std::shared_ptr<RemoteChunk>& chunk);

  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::weak_ptr<RemoteChunk>> chunks_;
};

// One open remote file: the chunks fetched or in flight. Random-access bodies fetch aligned
// chunks and read ahead when the reader goes forward; other bodies are fetched strictly in
// order. Reads of one file are served one at a time; a read blocks until its chunks arrive, the
// timeout passes or the pending set is failed.
class RemoteFileReader {
 public:
  RemoteFileReader(CBRemoteFileEntry entry, const RemoteReadOptions& options,
                   std::shared_ptr<PendingRemoteChunks> pending);
  ~RemoteFileReader();
  RemoteFileReader(const RemoteFileReader&) = delete;
  RemoteFileReader& operator=(const RemoteFileReader&) = delete;

  // A piece of a fetched chunk. The chunk's bytes never change once fetched and `keep` holds
  // them, so a reply can be sent from them without copying.
  struct Segment {
    std::shared_ptr<const void> keep;
    const std::uint8_t* data;
    std::size_t length;
  };

  // Up to `size` bytes at `offset`, appended to `out` as pieces of chunks. At or past the end
  // nothing is appended, as with a file. False on a negative offset, a failed or timed-out
  // chunk, a peer body shorter than announced, or an in-order body read backwards.
  bool Read(std::int64_t offset, std::int64_t size, std::vector<Segment>& out);

  std::int64_t size() const { return size_; }

 private:
  std::shared_ptr<RemoteChunk> GetChunk(std::int64_t index, bool start_only = false);
  std::shared_ptr<RemoteChunk> Fetch(std::int64_t index);
  void Evict(std::int64_t current);

  const CBRemoteFileEntry entry_;
  const std::int64_t size_;
  const RemoteReadOptions options_;
  const std::shared_ptr<PendingRemoteChunks> pending_;
  std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<RemoteChunk>> chunks_;
  std::int64_t next_sequential_ = 0;
  std::int64_t last_index_ = -1;
  bool forward_ = true;
};

}  // namespace zelko
