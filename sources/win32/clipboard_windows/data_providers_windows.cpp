#include "win32/clipboard_windows/data_providers_windows.h"

#include <ole2.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/logging.h"

namespace zelko {

OleSTAContext::OleSTAContext() : pool_(std::make_unique<ThreadPool>(1)) {
  pool_->enqueue([this] { worker_id_ = std::this_thread::get_id(); }).wait();
}

OleSTAContext::~OleSTAContext() {
  if (OnWorker()) {
    // The last holder was a task on the worker itself (a stream provider dropped there): leave
    // the apartment here, and let the pool detach the worker instead of joining it. The pool
    // says so by throwing from its destructor, which must be caught here: through
    // unique_ptr::reset (noexcept) it would end the process.
    if (initialized_) OleUninitialize();
    initialized_ = false;
    ThreadPool* pool = pool_.release();
    try {
      delete pool;  // the memory is freed also when the destructor throws
    } catch (const std::system_error&) {
      // Expected: the worker was detached; it returns once this task has ended.
    }
    return;
  }
  Setup(false);
  pool_.reset();
}

bool OleSTAContext::Setup(bool initialize) {
  HRESULT result = S_OK;
  try {
    pool_
        ->enqueue([this, initialize, &result] {
          if (initialize) {
            result = OleInitialize(nullptr);
            initialized_ = SUCCEEDED(result);
          } else if (initialized_) {
            OleUninitialize();
            initialized_ = false;
          }
        })
        .wait();
  } catch (const std::runtime_error&) {
    return !initialize;
  }
  if (initialize && FAILED(result)) {
    LOG_ERROR("OleSTAContext: OleInitialize failed, hr={:x}", static_cast<std::uint32_t>(result));
    return false;
  }
  return true;
}

HGLOBALDataProvider::HGLOBALDataProvider(HGLOBAL block)
    : block_(block), size_(block ? static_cast<std::int64_t>(GlobalSize(block)) : 0) {}

HGLOBALDataProvider::~HGLOBALDataProvider() {
  if (block_) GlobalFree(block_);
}

void HGLOBALDataProvider::AsyncReadData(std::int64_t offset, std::int64_t length,
                                        DataReadCallback callback) {
  const void* data = block_ ? GlobalLock(block_) : nullptr;
  if (!data) {
    callback(kReadLockFailed, std::nullopt);
    return;
  }
  struct Unlock {
    HGLOBAL block;
    ~Unlock() { GlobalUnlock(block); }
  } unlock{block_};
  // Offset and length come from a peer and may be any 64-bit values: nothing is added to them.
  if (offset < 0 || length < 0) {
    callback(kReadBadRange, std::nullopt);
    return;
  }
  // As a file reads: a range that runs past the end gives the bytes up to it, one that starts
  // at or past the end gives none. (The size a source's descriptor announced may be more than
  // its block holds.)
  if (offset >= size_) {
    callback(kReadOk, Bytes{});
    return;
  }
  length = std::min(length, size_ - offset);
  if (length == 0) {
    callback(kReadOk, Bytes{});
    return;
  }
  std::optional<Bytes> buffer = RangeBuffer(length);
  if (!buffer) {
    callback(kReadNoBuffer, std::nullopt);
    return;
  }
  std::memcpy(buffer->data(), static_cast<const std::uint8_t*>(data) + offset, buffer->size());
  callback(kReadOk, std::move(buffer));
}

IStreamDataProvider::IStreamDataProvider(std::shared_ptr<OleSTAContext> sta, IStream* stream)
    : sta_(std::move(sta)), stream_(stream) {
  if (stream_) stream_->AddRef();
}

IStreamDataProvider::~IStreamDataProvider() {
  if (!stream_) return;
  // A stream from another apartment is released in the apartment that holds it.
  if (sta_->OnWorker()) {
    stream_->Release();
    return;
  }
  try {
    sta_->enqueue([stream = stream_] { stream->Release(); });
  } catch (const std::runtime_error&) {
    // The apartment is gone, and with it the proxy's channel: nothing left to release into.
  }
}

void IStreamDataProvider::AsyncReadData(std::int64_t offset, std::int64_t length,
                                        DataReadCallback callback) {
  auto self = std::static_pointer_cast<IStreamDataProvider>(shared_from_this());
  auto answer = std::make_shared<DataReadCallback>(std::move(callback));
  try {
    sta_->enqueue([self, offset, length, answer] { self->ReadOnWorker(offset, length, *answer); });
  } catch (const std::runtime_error&) {
    // Shutting down: the task was never queued, so the answer is still ours to give.
    (*answer)(kReadStreamFailed, std::nullopt);
  }
}

void IStreamDataProvider::ReadOnWorker(std::int64_t offset, std::int64_t length,
                                       const DataReadCallback& callback) {
  if (!stream_) {
    callback(kReadNoStream, std::nullopt);
    return;
  }
  if (length == 0) {
    callback(kReadOk, Bytes{});
    return;
  }
  if (offset < -1 || length < 0) {
    callback(kReadBadRange, std::nullopt);
    return;
  }
  if (offset != -1 && offset != position_) {
    LARGE_INTEGER move;
    move.QuadPart = offset;
    if (FAILED(stream_->Seek(move, STREAM_SEEK_SET, nullptr))) {
      callback(kReadBadRange, std::nullopt);
      return;
    }
    position_ = offset;
  }
  if (offset != position_) {
    callback(kReadBadRange, std::nullopt);
    return;
  }
  // The count is passed as 32 bits; larger asks are refused rather than cut short mid-body.
  if (length > kMaxProviderReadLength) {
    callback(kReadNoBuffer, std::nullopt);
    return;
  }
  std::optional<Bytes> buffer = RangeBuffer(length);
  if (!buffer) {
    callback(kReadNoBuffer, std::nullopt);
    return;
  }
  ULONG read = 0;
  if (FAILED(stream_->Read(buffer->data(), static_cast<ULONG>(length), &read))) {
    callback(kReadStreamFailed, std::nullopt);
    return;
  }
  buffer->resize(std::min<std::size_t>(read, buffer->size()));
  position_ += static_cast<std::int64_t>(buffer->size());
  callback(kReadOk, std::move(buffer));
}

}  // namespace zelko
