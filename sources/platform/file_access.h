#pragma once

// File access that the standard library does not offer: reads at an offset that several
// threads may make at once, files and folders only this user may open, file times, and a
// read-only view of a whole file. Errors carry the system's code, for the log.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace zelko {

// One open file, closed when the object goes.
class PlatformFile {
 public:
  PlatformFile() = default;
  ~PlatformFile() { Close(); }
  PlatformFile(PlatformFile&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}
  PlatformFile& operator=(PlatformFile&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, kClosed);
    }
    return *this;
  }
  PlatformFile(const PlatformFile&) = delete;
  PlatformFile& operator=(const PlatformFile&) = delete;

  // An existing file (links followed), for ReadAt.
  static PlatformFile OpenForReading(const std::filesystem::path& path, std::error_code& ec);
  // A new file that only this user may read and write. Fails when anything is at `path`
  // already, a link included: under a folder others can write to, nothing they placed there
  // is written through.
  static PlatformFile CreateNewPrivate(const std::filesystem::path& path, std::error_code& ec);

  bool is_open() const { return handle_ != kClosed; }

  // Reads up to `size` bytes from `offset` without moving a shared position, so several
  // threads may read one file at once. The count read, short only at the end of the file;
  // nullopt and the error otherwise (std::errc::invalid_argument for an offset the file can
  // never reach).
  std::optional<std::size_t> ReadAt(std::uint64_t offset, void* buffer, std::size_t size,
                                    std::error_code& ec);
  // Writes all of `data` after what was written before; false on the first failed write.
  bool WriteAll(const void* data, std::size_t size);
  // False when the system reports that written data was lost.
  bool Close();

 private:
  static constexpr std::intptr_t kClosed = -1;
  explicit PlatformFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kClosed;
};

// Creates one folder that only this user may open. Fails when anything is at `path` already.
bool CreatePrivateFolder(const std::filesystem::path& path, std::error_code& ec);

// Lets this user, and nobody else, run the file.
bool MakeExecutableForUser(const std::filesystem::path& path, std::error_code& ec);

// Times of a file or folder (links followed), in seconds since 1970.
struct FileTimes {
  std::int64_t creation = 0;  // 0 where the file system does not record it
  std::int64_t last_access = 0;
  std::int64_t last_write = 0;
};
std::optional<FileTimes> ReadFileTimes(const std::filesystem::path& path, std::error_code& ec);

// A whole regular file in memory, read only, without copying it into the heap. Empty (null
// data) when the file cannot be opened, is not a regular file, or is empty.
class ReadOnlyFileMapping {
 public:
  explicit ReadOnlyFileMapping(const std::filesystem::path& path);
  ~ReadOnlyFileMapping();
  ReadOnlyFileMapping(const ReadOnlyFileMapping&) = delete;
  ReadOnlyFileMapping& operator=(const ReadOnlyFileMapping&) = delete;

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The folder for temporary files of this user, without a trailing separator.
std::filesystem::path TempFolder();

}  // namespace zelko
