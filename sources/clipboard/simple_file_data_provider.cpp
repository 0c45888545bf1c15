#include "clipboard/simple_file_data_provider.h"

#include <stdexcept>

#include "platform/file_access.h"

namespace zelko {

SimpleFileDataProvider::SimpleFileDataProvider(ThreadPool& pool, std::filesystem::path path)
    : pool_(pool), path_(std::move(path)) {}

void SimpleFileDataProvider::AsyncReadData(std::int64_t offset, std::int64_t length,
                                           DataReadCallback callback) {
  auto self = shared_from_this();
  try {
    pool_.enqueue([self, this, offset, length, callback = std::move(callback)] {
      ReadRange(path_, offset, length, callback);
    });
  } catch (const std::runtime_error&) {
    // The pool is shutting down; still answer exactly once.
    callback(kReadFileFailed, std::nullopt);
  }
}

void SimpleFileDataProvider::ReadRange(const std::filesystem::path& path, std::int64_t offset,
                                       std::int64_t length, const DataReadCallback& callback) {
  // Ranges come from peers: never position before the start or size a buffer from a
  // negative length.
  if (offset < -1 || length < 0) {
    callback(kReadBadRange, Bytes{});
    return;
  }
  std::error_code ec;
  PlatformFile file = PlatformFile::OpenForReading(path, ec);
  if (!file.is_open()) {
    callback(kReadFileFailed, std::nullopt);
    return;
  }
  if (length == 0) {
    callback(kReadOk, Bytes{});
    return;
  }
  std::optional<Bytes> buffer = RangeBuffer(length);
  if (!buffer) {
    callback(kReadNoBuffer, std::nullopt);
    return;
  }
  const auto n = file.ReadAt(offset == -1 ? 0 : static_cast<std::uint64_t>(offset), buffer->data(),
                             buffer->size(), ec);
  if (!n) {
    // An offset beyond what the file system allows is the peer's fault, not the file's.
    if (ec == std::errc::invalid_argument) {
      callback(kReadBadRange, Bytes{});
    } else {
      callback(kReadFileFailed, std::nullopt);
    }
    return;
  }
  buffer->resize(*n);
  callback(kReadOk, std::move(buffer));
}

}  // namespace zelko
