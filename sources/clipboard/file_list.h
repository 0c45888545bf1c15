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
// logged). A copied item is read as the user sees it (a copied link is followed); inside a
// copied folder, a symbolic link is followed only when its target lies inside that folder, so a
// link in a shared tree cannot hand out files from elsewhere. Nothing → empty list.
CBFileList ReadLocalFileList(ThreadPool& pool, const std::vector<std::filesystem::path>& paths);

// "/" → "\" for the wire.
std::string ToWireRelativeName(std::string_view posix_relative);

// Bounds on a received name, those of Linux file systems (PATH_MAX, NAME_MAX) plus a depth far
// beyond any real folder tree: the checks and the tree built from a name stay small.
inline constexpr std::size_t kMaxReceivedNameBytes = 4096;
inline constexpr std::size_t kMaxReceivedComponentBytes = 255;
inline constexpr std::size_t kMaxReceivedDepth = 128;

// Splits a received relative name at "\" into components; nullopt when any component is empty,
// ".", "..", or holds "/" or a NUL (such a name could reach outside the list's folder), or when
// the name breaks one of the bounds above. Costs time linear in the name, checked first for its
// length.
std::optional<std::vector<std::string>> SplitReceivedName(std::string_view wire_name);

}  // namespace zelko
