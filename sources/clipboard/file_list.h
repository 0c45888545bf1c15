#pragma once

// File lists between the local file system and the wire: the walk that turns copied paths into
// snapshot entries, and the checks that received names pass before they become paths here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clipboard_model.h"
#include "common/thread_pool.h"

namespace zelko {

inline constexpr std::size_t kMaxFileListEntries = 256;

// Attribute bits in the form Windows peers expect.
inline constexpr std::uint32_t kFileAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;

// Turns copied paths (absolute, all in one folder: the root) into entries: the copied items in
// order, then each copied folder's items as the file system lists them, a folder's items before
// the contents of its sub-folders; at most 256 entries. Names are relative to the root with
// "\" between components. Paths outside the root or that cannot be examined are skipped (and
// logged). Nothing → empty list.
CBFileList ReadLocalFileList(ThreadPool& pool, const std::vector<std::filesystem::path>& paths);

// "/" → "\" for the wire.
std::string ToWireRelativeName(std::string_view posix_relative);

// Splits a received relative name at "\" into components; nullopt when any component is empty,
// ".", "..", or holds "/" or a NUL: such a name could reach outside the list's folder.
std::optional<std::vector<std::string>> SplitReceivedName(std::string_view wire_name);

}  // namespace zelko
