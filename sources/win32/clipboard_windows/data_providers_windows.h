#pragma once

// The bodies of virtual files that a program offers on the OLE clipboard: a global memory block
// or a COM stream, served to peers in ranges. Streams from the OLE clipboard belong to the
// apartment that fetched them, so every call on them runs on one thread with its own apartment.

#include <objidl.h>
#include <windows.h>

#include <memory>
#include <thread>

#include "clipboard/clipboard_model.h"
#include "common/thread_pool.h"

namespace zelko {

// A one-worker pool whose worker lives in its own single-threaded OLE apartment: OLE clipboard
// reads and every read of a stream obtained by them run there.
class OleSTAContext {
 public:
  OleSTAContext();
  ~OleSTAContext();
  OleSTAContext(const OleSTAContext&) = delete;
  OleSTAContext& operator=(const OleSTAContext&) = delete;

  // Enters (true) or leaves (false) the apartment on the worker and waits for it. False when
  // entering failed (logged); later OLE work on the worker then fails on its own.
  bool Setup(bool initialize);

  // Throws std::runtime_error once the context is being destroyed (as ThreadPool does).
  std::future<void> enqueue(std::function<void()> task) { return pool_->enqueue(std::move(task)); }

  bool OnWorker() const { return std::this_thread::get_id() == worker_id_; }

 private:
  std::unique_ptr<ThreadPool> pool_;
  std::thread::id worker_id_;
  bool initialized_ = false;  // worker thread only
};

// A global memory block, owned: freed with the provider. Reads run on the caller's thread and
// end at the block's end (the size taken at creation) as a file's do: a read running past it
// gives what lies inside, one starting at or past it nothing. The block is never written after
// creation, so parallel reads are safe.
class HGLOBALDataProvider : public DataProvider {
 public:
  explicit HGLOBALDataProvider(HGLOBAL block);
  ~HGLOBALDataProvider() override;
  HGLOBALDataProvider(const HGLOBALDataProvider&) = delete;
  HGLOBALDataProvider& operator=(const HGLOBALDataProvider&) = delete;

  void AsyncReadData(std::int64_t offset, std::int64_t length, DataReadCallback callback) override;

  std::int64_t size() const { return size_; }

 private:
  HGLOBAL block_;
  const std::int64_t size_;
};

// A COM stream read on the apartment worker that obtained it. Reads are served at the current
// position, or after a seek when the stream can seek; an offset of -1 is refused.
class IStreamDataProvider : public DataProvider {
 public:
  // Takes its own reference to `stream`.
  IStreamDataProvider(std::shared_ptr<OleSTAContext> sta, IStream* stream);
  ~IStreamDataProvider() override;
  IStreamDataProvider(const IStreamDataProvider&) = delete;
  IStreamDataProvider& operator=(const IStreamDataProvider&) = delete;

  // Queued on the apartment worker; a worker that no longer takes work fails the read at once.
  void AsyncReadData(std::int64_t offset, std::int64_t length, DataReadCallback callback) override;

 private:
  void ReadOnWorker(std::int64_t offset, std::int64_t length, const DataReadCallback& callback);

  const std::shared_ptr<OleSTAContext> sta_;
  IStream* stream_;
  std::int64_t position_ = 0;  // worker only
};

// Bytes a single read of a virtual file may ask for: the peer's request length is bounded by
// the wire, and a buffer of an untrusted length is never made beyond this.
inline constexpr std::int64_t kMaxProviderReadLength = std::int64_t{16} << 20;

}  // namespace zelko
