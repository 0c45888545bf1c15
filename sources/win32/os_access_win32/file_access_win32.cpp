#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/file_access.h"

namespace zelko {
namespace {
std::error_code LastError() { return {static_cast<int>(::GetLastError()), std::system_category()}; }
HANDLE Handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t Value(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
static_assert(sizeof(HANDLE) == sizeof(std::intptr_t));
}  // namespace

PlatformFile PlatformFile::OpenForReading(const std::filesystem::path& path, std::error_code& ec) {
  // Others may go on reading, writing, renaming or deleting the file while it is served.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ec = file == INVALID_HANDLE_VALUE ? LastError() : std::error_code{};
  if (!ec) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(file, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ::CloseHandle(file);
      ec = std::make_error_code(std::errc::is_a_directory);
      return {};
    }
  }
  return PlatformFile(Value(file));
}

PlatformFile PlatformFile::CreateNewPrivate(const std::filesystem::path& path,
                                            std::error_code& ec) {
  // CREATE_NEW fails on any existing name, a planted link included. The file inherits the
  // folder's access list: under the user's profile, the user's alone.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ec = file == INVALID_HANDLE_VALUE ? LastError() : std::error_code{};
  return PlatformFile(Value(file));
}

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
    // The offset travels in the OVERLAPPED, so reads from several threads do not disturb each
    // other (the handle's own file pointer moves, but nothing here uses it).
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(Handle(handle_), bytes + done, want, &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      ec = LastError();
      return std::nullopt;
    }
    if (got == 0) break;  // the end of the file
    done += got;
  }
  return done;
}

bool PlatformFile::WriteAll(const void* data, std::size_t size) {
  if (!is_open()) return false;
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(Handle(handle_), bytes, want, &written, nullptr) || written == 0) {
      return false;
    }
    bytes += written;
    size -= written;
  }
  return true;
}

bool PlatformFile::Close() {
  if (!is_open()) return true;
  return ::CloseHandle(Handle(std::exchange(handle_, kClosed))) != 0;
}

bool CreatePrivateFolder(const std::filesystem::path& path, std::error_code& ec) {
  // The new folder inherits its parent's access list; the program's folders live under the
  // user's profile, which only the user (and administrators) can open.
  ec = ::CreateDirectoryW(path.c_str(), nullptr) ? std::error_code{} : LastError();
  return !ec;
}

bool MakeExecutableForUser(const std::filesystem::path& /*path*/, std::error_code& ec) {
  // Windows decides by the file's name and contents; there is no bit to set.
  ec.clear();
  return true;
}

namespace {
// FILETIME counts 100 ns steps since 1601-01-01; the result counts seconds since 1970-01-01.
std::int64_t UnixSeconds(const FILETIME& time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  if (ticks == 0) return 0;
  return static_cast<std::int64_t>(ticks / 10'000'000) - 11'644'473'600;
}
}  // namespace

std::optional<FileTimes> ReadFileTimes(const std::filesystem::path& path, std::error_code& ec) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    ec = LastError();
    return std::nullopt;
  }
  ec.clear();
  FileTimes times;
  times.creation = UnixSeconds(data.ftCreationTime);
  times.last_access = UnixSeconds(data.ftLastAccessTime);
  times.last_write = UnixSeconds(data.ftLastWriteTime);
  return times;
}

ReadOnlyFileMapping::ReadOnlyFileMapping(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER size{};
  // Empty files cannot be mapped.
  if (::GetFileSizeEx(file, &size) && size.QuadPart > 0 &&
      static_cast<std::uint64_t>(size.QuadPart) <= SIZE_MAX) {
    HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping) {
      // The view keeps the mapping alive after its handle is closed.
      void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      ::CloseHandle(mapping);
      if (view) {
        data_ = static_cast<const unsigned char*>(view);
        size_ = static_cast<std::size_t>(size.QuadPart);
      }
    }
  }
  ::CloseHandle(file);
}

ReadOnlyFileMapping::~ReadOnlyFileMapping() {
  if (data_) ::UnmapViewOfFile(data_);
}

std::filesystem::path TempFolder() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::wstring result(buffer, n);
  while (result.size() > 3 && (result.back() == L'\\' || result.back() == L'/')) {
    result.pop_back();
  }
  return result;
}

}  // namespace zelko
