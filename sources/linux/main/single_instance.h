#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelko {

// "zkmx-" followed by the 64-bit FNV-1a of the computer name in lower-case hexadecimal.
std::string SingleInstanceName(std::string_view computer_name);

// $XDG_RUNTIME_DIR/<name>.lock, else /tmp/zkmx-<uid>-<hash>.lock.
std::filesystem::path SingleInstanceLockPath(std::string_view computer_name);

// An exclusive flock held for the life of the object (normally the process).
class SingleInstanceLock {
 public:
  // Nothing when another process holds the lock (or the file cannot be opened).
  static std::optional<SingleInstanceLock> Acquire(const std::filesystem::path& path);

  SingleInstanceLock(SingleInstanceLock&& other) noexcept;
  SingleInstanceLock& operator=(SingleInstanceLock&&) = delete;
  ~SingleInstanceLock();

 private:
  explicit SingleInstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zelko
