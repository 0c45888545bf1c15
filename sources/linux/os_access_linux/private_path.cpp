/*
 * Checks that files and folders belong to this user, and creates or replaces them so that they do.
 * Checks work on an open descriptor or its stat result instead of the path, so the object examined
 * is the one that was opened. EnsurePrivateFolder relies on IsPrivateToUser, which in turn uses
 * WhyNotPrivate for type and owner.
 */
#include "linux/os_access_linux/private_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/logging.h"
#include "linux/os_access_linux/file_descriptor.h"

namespace zelko {

const char* WhyNotPrivate(const struct stat& st, mode_t type, mode_t forbidden) {
  if ((st.st_mode & S_IFMT) != type) return type == S_IFDIR ? "not a folder" : "not a file";
  if (st.st_uid != ::getuid()) return "owned by another user";
  if ((st.st_mode & forbidden) != 0) return "open to other users";
  return nullptr;
}

bool IsPrivateToUser(int fd, mode_t type, const std::filesystem::path& path_for_log) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    LOG_ERROR("OsAccess: unable to examine {}, error={}", path_for_log.string(), errno);
    return false;
  }
  // No bits are forbidden here, since open permissions are no ground for refusal: they are taken
  // away below.
  if (WhyNotPrivate(st, type, 0) != nullptr) {
    LOG_ERROR("OsAccess: {} is not a {} of this user", path_for_log.string(),
              type == S_IFDIR ? "folder" : "file");
    return false;
  }
  // Mode 0755 has bits in common with 077 and becomes 0700; 0600 has none, so fchmod is not
  // called.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    LOG_ERROR("OsAccess: unable to make {} private, error={}", path_for_log.string(), errno);
    return false;
  }
  return true;
}

bool EnsurePrivateFolder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // An existing name is let through here; the open and the ownership check below decide whether it
  // will do.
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

bool ReplaceWithPrivateFile(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::string temp = path.string() + ".XXXXXX";
  // mkostemp replaces the X's in temp, so from here temp names the real file for the rename or the
  // unlink.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    LOG_ERROR("OsAccess: unable to create {}, error={}", temp, errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAllToFd(fd, content.data(), content.size());
  ok = ok && ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even after an earlier failure; its own
  // error counts too.
  ok = (::close(fd) == 0) && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    LOG_ERROR("OsAccess: unable to write {}, error={}", path.string(), errno);
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace zelko
