#include "linux/main/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/text.h"
#include "linux/os_access/xdg.h"

namespace zelko {

std::string SingleInstanceName(std::string_view computer_name) {
  return fmt::format("zkmx-{:x}", Fnv1a64(computer_name));
}

std::filesystem::path SingleInstanceLockPath(std::string_view computer_name) {
  std::string name = SingleInstanceName(computer_name);
  std::filesystem::path runtime = XdgRuntimeDir();
  if (!runtime.empty()) return runtime / (name + ".lock");
  return std::filesystem::path("/tmp") /
         fmt::format("zkmx-{}-{:x}.lock", getuid(), Fnv1a64(computer_name));
}

std::optional<SingleInstanceLock> SingleInstanceLock::Acquire(const std::filesystem::path& path) {
  // O_NOFOLLOW: in a shared folder such as /tmp, never follow a planted link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return SingleInstanceLock(fd);
}

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zelko
