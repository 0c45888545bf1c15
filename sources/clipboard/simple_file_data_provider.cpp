#include "clipboard/simple_file_data_provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    callback(kReadFileFailed, std::nullopt);
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (length == 0) {
    callback(kReadOk, Bytes{});
    return;
  }
  if (offset != -1 && ::lseek(fd, offset, SEEK_SET) < 0) {
    callback(kReadBadRange, Bytes{});
    return;
  }
  Bytes buffer;
  try {
    buffer.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    callback(kReadNoBuffer, std::nullopt);
    return;
  }
  ssize_t n;
  do {
    n = ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    callback(kReadFileFailed, std::nullopt);
    return;
  }
  buffer.resize(static_cast<std::size_t>(n));
  callback(kReadOk, std::move(buffer));
}

}  // namespace zelko
