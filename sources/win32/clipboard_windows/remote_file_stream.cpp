/*
 * Presents one remote file as a read-only COM stream whose bytes are fetched from the peer when
 * they are read. Read asks the shared reader for segments at the current position, copies them out
 * and advances; CopyTo is built on Read, and Clone makes a second stream on the same reader with a
 * position of its own. The mutex guards the position and the log flag, and is held while a read
 * waits for the peer, so a Seek or Clone from another thread waits too. Stat answers from the
 * entry and the reader's size without taking it.
 */
#include "win32/clipboard_windows/remote_file_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/logging.h"
#include "win32/clipboard_windows/remote_file_items.h"
#include "win32/os_access_win32/wide_text.h"

namespace zelko {
namespace {

// Bytes moved per step of CopyTo: one step waits for at most one chunk or two.
constexpr ULONG kCopyStepBytes = 256 * 1024;

// An unknown time arrives as 0 and stays an all-zero FILETIME.
FILETIME ToFileTime(std::int64_t seconds) {
  const std::uint64_t value = FileTimeFromUnixSeconds(seconds);
  return {static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

}  // namespace

// An entry without a reader still gives a valid object: Read and Seek then fail, and Stat reports
// a size of 0.
RemoteFileStream::RemoteFileStream(const CBRemoteFileEntry& entry, std::wstring name,
                                   const RemoteReadOptions& options,
                                   std::shared_ptr<PendingRemoteChunks> pending)
    : entry_(entry),
      name_(std::move(name)),
      reader_(entry.reader ? std::make_shared<RemoteFileReader>(entry, options, std::move(pending))
                           : nullptr) {}

// Used by Clone. The position is passed in because the caller has read it under the source's
// mutex; the mutex and the log flag start afresh in the new stream.
RemoteFileStream::RemoteFileStream(const RemoteFileStream& from, std::int64_t position)
    : IStream(),
      entry_(from.entry_),
      name_(from.name_),
      reader_(from.reader_),
      position_(position) {}

RemoteFileStream::~RemoteFileStream() = default;

HRESULT RemoteFileStream::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream) {
    *out = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG RemoteFileStream::AddRef() { return ++references_; }

ULONG RemoteFileStream::Release() {
  // The count is kept in a local because the member is gone after the delete.
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT RemoteFileStream::Read(void* buffer, ULONG count, ULONG* read) {
  // The bytes-read pointer may be null (the caller then does not want the count).
  if (read) *read = 0;
  if (!buffer) return STG_E_INVALIDPOINTER;
  if (!reader_) return E_FAIL;
  std::lock_guard lock(mutex_);
  // Reading at the end is a success with a count of 0, which is how callers such as CopyTo
  // recognize it.
  if (count == 0 || position_ >= reader_->size()) return S_OK;
  std::vector<RemoteFileReader::Segment> segments;
  if (!reader_->Read(position_, count, segments)) {
    if (!failure_logged_) {
      // Once per stream: a paster may retry a failed read in a loop.
      failure_logged_ = true;
      LOG_WARN("ClipboardInstanceWindows: remote read of {:?} at {} failed", WideToUtf8(name_),
               position_);
    }
    return E_FAIL;
  }
  std::size_t copied = 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (const auto& segment : segments) {
    // Segments may hold more than was asked for. With a count of 100 and segments of 60 and 80
    // bytes, 60 and then 40 are taken.
    const std::size_t take = std::min<std::size_t>(segment.length, count - copied);
    std::memcpy(out + copied, segment.data, take);
    copied += take;
    if (copied == count) break;
  }
  // Advances by what was copied, and only on success, so a retry after a failure asks for the same
  // range.
  position_ += static_cast<std::int64_t>(copied);
  if (read) *read = static_cast<ULONG>(copied);
  return S_OK;
}

HRESULT RemoteFileStream::Write(const void*, ULONG, ULONG* written) {
  if (written) *written = 0;
  return STG_E_ACCESSDENIED;
}

HRESULT RemoteFileStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) {
  if (!reader_) return E_FAIL;
  std::lock_guard lock(mutex_);
  const std::int64_t size = reader_->size();  // at most 2^62: the sums below cannot overflow
  const std::int64_t delta = move.QuadPart;
  std::int64_t target = 0;
  switch (origin) {
    case STREAM_SEEK_SET:
      target = delta;
      break;
    case STREAM_SEEK_CUR:
      // The position lies between 0 and size, so a larger move cannot land inside the file; it is
      // refused before the addition, which a huge delta could overflow. With size 100 and position
      // 30, a move of -40 gives -10 and is refused below.
      target = delta > size || delta < -size ? -1 : position_ + delta;
      break;
    case STREAM_SEEK_END:
      target = delta > size || delta < -size ? -1 : size + delta;
      break;
    default:
      return STG_E_INVALIDFUNCTION;
  }
  // A target equal to the size is allowed; a refused one leaves the position as it was.
  if (target < 0 || target > size) return E_FAIL;
  // A body that can only be fetched in order answers where it stands, and moves nowhere else.
  if (!entry_.random_access && target != position_) return STG_E_INVALIDFUNCTION;
  position_ = target;
  // The new-position pointer may be null (the caller then does not want it).
  if (new_position) new_position->QuadPart = static_cast<ULONGLONG>(position_);
  return S_OK;
}

HRESULT RemoteFileStream::SetSize(ULARGE_INTEGER) { return STG_E_ACCESSDENIED; }

// Copies until the count is used up or the file ends, so a count larger than the file is fine. 600
// KiB goes in steps of 256, 256 and 88 KiB. The mutex is taken inside Read for one step at a time,
// not during the target's Write, so another call can move the position between steps.
HRESULT RemoteFileStream::CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                 ULARGE_INTEGER* written) {
  if (read) read->QuadPart = 0;
  if (written) written->QuadPart = 0;
  if (!target) return STG_E_INVALIDPOINTER;
  std::vector<std::uint8_t> buffer(kCopyStepBytes);
  ULONGLONG left = count.QuadPart, total_read = 0, total_written = 0;
  HRESULT result = S_OK;
  while (left > 0) {
    ULONG got = 0;
    result =
        Read(buffer.data(), static_cast<ULONG>(std::min<ULONGLONG>(left, kCopyStepBytes)), &got);
    if (FAILED(result) || got == 0) break;
    total_read += got;
    ULONG put = 0;
    result = target->Write(buffer.data(), got, &put);
    // Counted before the result is checked, so the caller also learns of bytes taken by a write
    // that then failed.
    total_written += put;
    if (FAILED(result)) break;
    // The stream has already moved past these bytes, so a short write ends the copy instead of
    // continuing with a gap.
    if (put != got) {
      result = STG_E_MEDIUMFULL;
      break;
    }
    left -= got;
  }
  if (read) read->QuadPart = total_read;
  if (written) written->QuadPart = total_written;
  // Other success codes from the target are folded into S_OK; the totals above are reported either
  // way.
  return FAILED(result) ? result : S_OK;
}

HRESULT RemoteFileStream::Commit(DWORD) { return E_NOTIMPL; }
HRESULT RemoteFileStream::Revert() { return E_NOTIMPL; }
HRESULT RemoteFileStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
  return STG_E_INVALIDFUNCTION;
}
HRESULT RemoteFileStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
  return STG_E_INVALIDFUNCTION;
}

HRESULT RemoteFileStream::Stat(STATSTG* stat, DWORD flags) {
  if (!stat) return STG_E_INVALIDPOINTER;
  *stat = STATSTG{};
  if (!(flags & STATFLAG_NONAME)) {
    // Includes the terminator: "a.txt" takes (5 + 1) * 2 = 12 bytes. The block comes from the COM
    // task allocator because the caller frees it with CoTaskMemFree.
    const std::size_t bytes = (name_.size() + 1) * sizeof(wchar_t);
    auto* name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!name) return E_OUTOFMEMORY;
    std::memcpy(name, name_.c_str(), bytes);
    stat->pwcsName = name;
  }
  stat->type = STGTY_STREAM;
  stat->cbSize.QuadPart = static_cast<ULONGLONG>(reader_ ? reader_->size() : 0);
  stat->mtime = ToFileTime(entry_.last_write_time);
  stat->ctime = ToFileTime(entry_.creation_time);
  stat->atime = ToFileTime(entry_.last_access_time);
  stat->grfMode = STGM_READ;
  return S_OK;
}

HRESULT RemoteFileStream::Clone(IStream** out) {
  if (!out) return STG_E_INVALIDPOINTER;
  std::int64_t position = 0;
  {
    // Locked just to take a consistent position. From then on the two streams move independently.
    std::lock_guard lock(mutex_);
    position = position_;
  }
  *out = new RemoteFileStream(*this, position);
  return S_OK;
}

}  // namespace zelko
