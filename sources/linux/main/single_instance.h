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
  struct Outcome;
  // The lock; or held by another process (the one case in which the program quietly exits);
  // or an error: the file cannot be opened, locked, or is not a file of this user alone.
  static Outcome Acquire(const std::filesystem::path& path);

  SingleInstanceLock(SingleInstanceLock&& other) noexcept;
  SingleInstanceLock& operator=(SingleInstanceLock&&) = delete;
  ~SingleInstanceLock();

 private:
  explicit SingleInstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct SingleInstanceLock::Outcome {
  std::optional<SingleInstanceLock> lock;
  bool held_elsewhere = false;
  std::string error;  // set when neither locked nor held elsewhere
};

}  // namespace zelko
