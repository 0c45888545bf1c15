/*
 * Keeps a second instance from starting by holding an flock on a file named after a hash of the
 * computer name. Acquire opens the file, checks its owner and type, then locks it without waiting;
 * the descriptor then belongs to the returned object. The kernel drops the lock when the process
 * ends, even in a crash, so a lock file left on disk blocks nobody.
 */
#include "linux/main/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "linux/os_access_linux/private_path.h"
#include "linux/os_access_linux/xdg.h"

namespace zelko {

std::string SingleInstanceName(std::string_view computer_name) {
  return fmt::format("zkmx-{:x}", Fnv1a64(computer_name));
}

std::filesystem::path SingleInstanceLockPath(std::string_view computer_name) {
  std::string name = SingleInstanceName(computer_name);
  std::filesystem::path runtime = XdgRuntimeDir();
  if (!runtime.empty()) return runtime / (name + ".lock");
  // /tmp is shared by all users, so the uid keeps their lock files apart.
  return std::filesystem::path("/tmp") /
         fmt::format("zkmx-{}-{:x}.lock", getuid(), Fnv1a64(computer_name));
}

SingleInstanceLock::Outcome SingleInstanceLock::Acquire(const std::filesystem::path& path) {
  Outcome outcome;
  // O_NOFOLLOW: in a shared folder such as /tmp, never follow a planted link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    outcome.error =
        fmt::format("unable to open the lock file {}: {}", path.string(), std::strerror(errno));
    return outcome;
  }
  // Another user's file there could be locked by them to keep this program from starting.
  if (!IsPrivateToUser(fd, S_IFREG, path)) {
    ::close(fd);
    outcome.error = fmt::format("the lock file {} is not a file of this user", path.string());
    return outcome;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    // EWOULDBLOCK means that another open of the file holds the lock; other failures leave that
    // question open.
    if (error == EWOULDBLOCK) {
      outcome.held_elsewhere = true;
    } else {
      outcome.error = fmt::format("unable to lock {}: {}", path.string(), std::strerror(error));
    }
    return outcome;
  }
  outcome.lock.emplace(SingleInstanceLock(fd));
  return outcome;
}

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&& other) noexcept : fd_(other.fd_) {
  // Without this the moved-from object would close the descriptor and release the lock.
  other.fd_ = -1;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zelko
