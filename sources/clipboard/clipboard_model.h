#pragma once

// The vocabulary in which the program talks about clipboard content: snapshots read from the
// local clipboard, records with which peers write into it, and the interfaces through which
// file bodies are read in ranges.

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelko {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// Status of a range read. 0 is success; providers report failures as negative numbers and a
// remote reader reports 21 when the peer could not deliver the range.
enum DataReadStatus : int {
  kReadOk = 0,
  kReadStreamFailed = -1,
  kReadNoBuffer = -2,
  kReadBadRange = -3,
  kReadNoStream = -11,
  kReadLockFailed = -12,
  kReadFileFailed = -13,
  kReadRemoteFailed = 21,
};

// A buffer for a range of `length` bytes (not negative), or nothing when the memory is refused:
// the read then answers kReadNoBuffer instead of ending the process.
inline std::optional<Bytes> RangeBuffer(std::int64_t length) {
  try {
    return Bytes(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Called exactly once per accepted read request, from any thread. Data is present on success
// (possibly shorter than asked for at the end of the body, empty for a zero-length request).
using DataReadCallback = std::function<void(int status, std::optional<Bytes> data)>;

// Reads one body in ranges. Always owned through shared pointers; a pending read keeps its
// provider alive until the callback has run.
class DataProvider : public std::enable_shared_from_this<DataProvider> {
 public:
  virtual ~DataProvider() = default;
  // An offset of -1 is not a position; each provider says what it means.
  virtual void AsyncReadData(std::int64_t offset, std::int64_t length,
                             DataReadCallback callback) = 0;

  // Assigned once by the access-key registry; guarded by the registry's mutex.
  std::string access_key;
};

// Reads a peer's file body by the access key the peer announced.
class CBRemoteDataReader {
 public:
  virtual ~CBRemoteDataReader() = default;
  virtual void AsyncReadData(std::string_view access_key, std::int64_t offset, std::int64_t length,
                             DataReadCallback callback) = 0;
};

struct CBTextData {
  std::string text;  // never empty in a snapshot
  std::string rtf;
  std::string html;
};

struct CBImageData {
  std::int32_t width = 0;  // 0 when the PNG header could not be read
  std::int32_t height = 0;
  SharedBytes png;  // a complete PNG file
};

struct CBAudioData {
  std::int32_t sample_rate = 0;
  std::int32_t extra_int32 = 0;
  std::int32_t duration = 0;
  SharedBytes data;
};

struct CBFileEntry {
  std::string rel;  // relative to the list's root, "\" between components (the wire form)
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;
  std::int64_t creation_time = 0;  // seconds since 1970; 0 = not known
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  bool is_directory = false;
  bool random_access = false;
  std::shared_ptr<DataProvider> provider;  // null for folders
};

using CBFileList = std::vector<CBFileEntry>;

// Content kinds by index: 0 text, 1 image, 2 audio, 3 file list.
using CBContent = std::variant<CBTextData, CBImageData, CBAudioData, CBFileList>;
enum CBContentIndex : std::size_t {
  kContentText = 0,
  kContentImage = 1,
  kContentAudio = 2,
  kContentFiles = 3
};

struct CBSnapshotData {
  std::int32_t sequence = 0;  // clipboard change counter at the reading
  std::int64_t time = 0;      // seconds since 1970
  std::string mime;
  CBContent content;
};

struct CBTextWriteParams {
  std::string text;
  std::string rtf;
  std::string html;
  std::string mime;
};

struct CBImageWriteParams {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string mime;
  Bytes data;  // a complete PNG file
};

struct CBAudioWriteParams {
  std::int32_t sample_rate = 0;
  std::int32_t extra_int32 = 0;
  std::int32_t duration = 0;
  std::string mime;
  Bytes data;
};

struct CBRemoteFileEntry {
  std::string rel;  // as received: untrusted, "\" between components
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  bool is_directory = false;
  bool random_access = false;
  std::string access_key;                      // empty for folders
  std::shared_ptr<CBRemoteDataReader> reader;  // null for folders
};

// Capability bits a clipboard can carry (the wire's PeerCapabilities layout).
enum ClipboardCapability : std::uint32_t {
  kCapText = 1,
  kCapImage = 2,
  kCapAudio = 4,
  kCapFile = 8,
};

}  // namespace zelko
