#pragma once

// Files and folders that must belong to this user alone. Under a shared folder such as /tmp,
// another user can make a name first (or make it a link); whatever the program opens there is
// checked before it is used.

#include <sys/types.h>

#include <filesystem>

namespace zelko {

// True when `fd` is open on an object of `type` (S_IFDIR, S_IFREG) owned by this user; takes
// group and other permissions away from it. Logs why when false.
bool IsPrivateToUser(int fd, mode_t type, const std::filesystem::path& path_for_log);

// Makes `path` a folder of this user only (mode 0700), creating it and its missing parents.
// False, and logged, when it is anything else: a link, a file, or another user's folder.
bool EnsurePrivateFolder(const std::filesystem::path& path);

}  // namespace zelko
