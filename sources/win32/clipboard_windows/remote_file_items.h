#pragma once

// What a received file list becomes on the Windows clipboard: the items of the file group
// descriptor, each a checked relative path that a pasting program joins to its target folder,
// and the descriptor block built from them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clipboard_model.h"
#include "clipboard/received_files.h"

namespace zelko {

// A descriptor names an item in a fixed array of 260 characters with its terminator: a path that
// does not fit is not offered (cutting it would offer a different name, possibly that of another
// item or a file where a folder is meant), and neither is anything below it.
inline constexpr std::size_t kMaxDescriptorNameChars = 259;
// Items per offered list. A peer's own lists hold at most 256 entries (a few more items where
// folders are only implied by names); the block costs 592 bytes per item and is built again for
// every request, so a longer list is cut here, parents always before their children.
inline constexpr std::size_t kMaxOfferedItems = 4096;

struct RemoteFileItem {
  std::wstring name;      // relative path with "\" between components, < 260 characters
  std::string ansi_name;  // the same in the ANSI code page, unmappable characters as '_'
  bool is_directory = false;
  std::int32_t entry = -1;  // index into the list's entries; -1 for a folder only implied
};

struct RemoteFileItems {
  std::vector<CBRemoteFileEntry> entries;
  std::vector<RemoteFileItem> items;  // in descriptor order: parents before their children
};

// Whether one name component may become a file or folder name on Windows: no control
// characters, none of <>:"|?* (a ':' names a drive or an alternate data stream), no trailing dot
// or space (Windows drops them, so "x." would become "x"), and no device name (CON, NUL, COM1,
// "nul.txt", ...), which would write to the device instead of a file.
bool IsWindowsSafeComponent(std::string_view component);

// Turns a checked list into descriptor items: the list's tree in order, folders implied by names
// included as folder items. A component that Windows cannot hold, a path longer than
// kMaxDescriptorNameChars (in UTF-16 or in the ANSI code page), a path equal to an earlier one
// but for case (the file systems here ignore case) and everything below such an item are
// dropped; items beyond kMaxOfferedItems are cut. One log line sums up what was dropped.
RemoteFileItems MakeRemoteFileItems(const ReceivedList& list);

// The "FileGroupDescriptorW" (wide) or "FileGroupDescriptor" block for the items: the item count
// then one record per item, with the flags, attributes, times and size the entry carries.
std::vector<std::uint8_t> BuildFileGroupDescriptor(const RemoteFileItems& items, bool wide);

// Seconds since 1970 as a file time (100 ns units since 1601); 0 when the time is not known or
// lies outside what a file time can hold.
std::uint64_t FileTimeFromUnixSeconds(std::int64_t seconds);

}  // namespace zelko
