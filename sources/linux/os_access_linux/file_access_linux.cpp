/*
 * Wraps the POSIX file calls behind PlatformFile, a read-only mapping and a few helpers for
 * private folders, times and the temporary folder. Failures come back as a std::error_code built
 * from errno or as a plain false, depending on the method. Opening hands back a PlatformFile even
 * when it failed, so callers look at the error code or is_open() before relying on it.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "linux/os_access_linux/file_descriptor.h"
#include "platform/file_access.h"

namespace zelko {
namespace {
// Has to run straight after the failed call, before another call can change errno.
std::error_code LastError() { return {errno, std::generic_category()}; }
int Fd(std::intptr_t handle) { return static_cast<int>(handle); }
}  // namespace

bool WriteAllToFd(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part of the data: with size 10 and n = 4, the next pass starts 4 bytes
    // on and asks for the remaining 6.
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

PlatformFile PlatformFile::OpenForReading(const std::filesystem::path& path, std::error_code& ec) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ec = fd < 0 ? LastError() : std::error_code{};
  return PlatformFile(fd);
}

PlatformFile PlatformFile::CreateNewPrivate(const std::filesystem::path& path,
                                            std::error_code& ec) {
  // O_EXCL|O_NOFOLLOW: neither an existing file nor a planted link is written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ec = fd < 0 ? LastError() : std::error_code{};
  return PlatformFile(fd);
}

// Reads at an absolute offset with pread, which leaves the descriptor's own position alone. The
// result is smaller than size only at the end of the file: offset 8 and size 4 in a 10-byte file
// gives 2. An error partway drops the count, though buffer may already hold some bytes.
std::optional<std::size_t> PlatformFile::ReadAt(std::uint64_t offset, void* buffer,
                                                std::size_t size, std::error_code& ec) {
  ec.clear();
  if (!is_open()) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return std::nullopt;
  }
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(Fd(handle_), bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = LastError();
      return std::nullopt;
    }
    if (n == 0) break;  // the end of the file
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool PlatformFile::WriteAll(const void* data, std::size_t size) {
  return is_open() && WriteAllToFd(Fd(handle_), data, size);
}

bool PlatformFile::Close() {
  if (!is_open()) return true;
  // The handle is given up before close runs, so a second Close cannot hit a descriptor number the
  // system has since reused.
  const int fd = Fd(std::exchange(handle_, kClosed));
  return ::close(fd) == 0;
}

bool CreatePrivateFolder(const std::filesystem::path& path, std::error_code& ec) {
  ec = ::mkdir(path.c_str(), 0700) != 0 ? LastError() : std::error_code{};
  return !ec;
}

bool MakeExecutableForUser(const std::filesystem::path& path, std::error_code& ec) {
  ec = ::chmod(path.c_str(), 0700) != 0 ? LastError() : std::error_code{};
  return !ec;
}

std::optional<FileTimes> ReadFileTimes(const std::filesystem::path& path, std::error_code& ec) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_ATIME | STATX_MTIME | STATX_BTIME, &st) != 0) {
    ec = LastError();
    return std::nullopt;
  }
  ec.clear();
  FileTimes times;
  // Not every filesystem records a creation time; stx_mask tells whether the kernel filled it in.
  if (st.stx_mask & STATX_BTIME) times.creation = st.stx_btime.tv_sec;
  times.last_access = st.stx_atime.tv_sec;
  times.last_write = st.stx_mtime.tv_sec;
  return times;
}

ReadOnlyFileMapping::ReadOnlyFileMapping(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // Empty files cannot be mapped.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* data =
        ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // mmap signals failure with MAP_FAILED, not null. data_ is set only for a real mapping, which
    // is what the destructor tests; the mapping stays valid after the descriptor is closed.
    if (data != MAP_FAILED) {
      data_ = static_cast<const unsigned char*>(data);
      size_ = static_cast<std::size_t>(st.st_size);
    }
  }
  ::close(fd);
}

ReadOnlyFileMapping::~ReadOnlyFileMapping() {
  if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
}

std::filesystem::path TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  std::string result = dir && *dir ? dir : "/tmp";
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

}  // namespace zelko
