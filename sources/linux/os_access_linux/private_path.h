#pragma once

// Files and folders that must belong to this user alone. Under a shared folder such as /tmp,
// another user can make a name first (or make it a link); whatever the program opens there is
// checked before it is used.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace zelko {

// Why the object `st` describes cannot be trusted as this user's own: it is not of `type`
// (S_IFDIR, S_IFREG), another user owns it, or it grants others one of the `forbidden`
// permission bits. Nullptr when it can. For what others may already have read or replaced,
// where taking their permissions away afterwards (as IsPrivateToUser does) comes too late.
const char* WhyNotPrivate(const struct stat& st, mode_t type, mode_t forbidden);

// True when `fd` is open on an object of `type` (S_IFDIR, S_IFREG) owned by this user; takes
// group and other permissions away from it. Logs why when false.
bool IsPrivateToUser(int fd, mode_t type, const std::filesystem::path& path_for_log);

// Makes `path` a folder of this user only (mode 0700), creating it and its missing parents.
// False, and logged, when it is anything else: a link, a file, or another user's folder.
bool EnsurePrivateFolder(const std::filesystem::path& path);

// Replaces `path` with a file holding `content` that only this user may read and write: a
// temporary file (mode 0600) beside it is written, flushed to disk and renamed over it, so a
// crash leaves either the old file or the new one, never part of one. False, and logged, when
// that fails; `path` is then unchanged.
bool ReplaceWithPrivateFile(const std::filesystem::path& path, std::string_view content);

}  // namespace zelko
