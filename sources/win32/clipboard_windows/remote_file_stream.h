#pragma once

#include <objidl.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "clipboard/clipboard_model.h"
#include "clipboard/remote_file_reader.h"

namespace zelko {

// The "FileContents" stream of one received file: each Read fetches the range it needs from the
// peer through a chunk cache (so a paste starts with the first chunk, not after the whole body),
// waiting at most the read timeout per chunk. Read-only; lives by its reference count, and holds
// the reader (and through it the peer reader) for as long as a paste keeps it.
class RemoteFileStream final : public IStream {
 public:
  // `entry` is a file of a checked list; `name` its relative path as offered.
  RemoteFileStream(const CBRemoteFileEntry& entry, std::wstring name,
                   const RemoteReadOptions& options, std::shared_ptr<PendingRemoteChunks> pending);

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // ISequentialStream
  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override;
  HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG count, ULONG* written) override;

  // IStream
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                 ULARGE_INTEGER* new_position) override;
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override;
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                   ULARGE_INTEGER* written) override;
  HRESULT STDMETHODCALLTYPE Commit(DWORD flags) override;
  HRESULT STDMETHODCALLTYPE Revert() override;
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count,
                                       DWORD type) override;
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count,
                                         DWORD type) override;
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override;

 private:
  // A clone: the same body and chunk cache, its own position.
  RemoteFileStream(const RemoteFileStream& from, std::int64_t position);
  ~RemoteFileStream();

  std::atomic<ULONG> references_{1};
  const CBRemoteFileEntry entry_;  // metadata only; the reader below reads the body
  const std::wstring name_;
  const std::shared_ptr<RemoteFileReader> reader_;  // null when the entry has no peer reader
  std::mutex mutex_;  // serialises calls on this stream: position and the failure note
  std::int64_t position_ = 0;
  bool failure_logged_ = false;
};

}  // namespace zelko
