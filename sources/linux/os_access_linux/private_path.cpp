#include "linux/os_access_linux/private_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/logging.h"

namespace zelko {

bool IsPrivateToUser(int fd, mode_t type, const std::filesystem::path& path_for_log) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    LOG_ERROR("OsAccess: unable to examine {}, error={}", path_for_log.string(), errno);
    return false;
  }
  if ((st.st_mode & S_IFMT) != type || st.st_uid != ::getuid()) {
    LOG_ERROR("OsAccess: {} is not a {} of this user", path_for_log.string(),
              type == S_IFDIR ? "folder" : "file");
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    LOG_ERROR("OsAccess: unable to make {} private, error={}", path_for_log.string(), errno);
    return false;
  }
  return true;
}

bool EnsurePrivateFolder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    LOG_ERROR("OsAccess: unable to create {}, error={}", path.string(), errno);
    return false;
  }
  // O_NOFOLLOW: a link planted under that name is refused, not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    LOG_ERROR("OsAccess: {} is not a folder of this user, error={}", path.string(), errno);
    return false;
  }
  const bool ok = IsPrivateToUser(fd, S_IFDIR, path);
  ::close(fd);
  return ok;
}

}  // namespace zelko
