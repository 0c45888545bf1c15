#pragma once

// The layouts of the clipboard blocks the reader takes apart: UTF-16 and ANSI text, the drop
// list of copied files, and the descriptors of virtual files. Blocks come from any program on
// the desktop (and, through the system's bridges, from other machines' clipboards), so every
// offset and count is checked against the block's length before use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelko {

// CF_UNICODETEXT: up to the first zero unit, or the whole block; an odd last byte is ignored.
std::wstring WideTextFromBlock(std::span<const std::uint8_t> block);

// CF_TEXT, "HTML Format", "Rich Text Format": the bytes up to the first zero byte.
std::string BytesUpToNul(std::span<const std::uint8_t> block);

// The system's ANSI code page to UTF-16; empty for empty input or a failed conversion.
std::wstring AnsiToWide(std::string_view ansi);
// UTF-16 to the ANSI code page (characters it cannot hold become its default character).
std::string WideToAnsi(std::wstring_view wide);

// CF_HDROP: the paths of the drop list in order, at most `max_paths`; nothing when the block is
// shorter than its header or the first path lies outside it. A path running off the end of the
// block ends the list there.
std::optional<std::vector<std::wstring>> ParseDropList(std::span<const std::uint8_t> block,
                                                       std::size_t max_paths);

// One virtual file of a "FileGroupDescriptorW" / "FileGroupDescriptor" block.
struct FileDescriptorItem {
  std::uint32_t flags = 0;
  std::uint32_t attributes = 0;
  std::int64_t creation_time = 0;  // file times as stored (100 ns since 1601)
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::uint32_t size_high = 0;
  std::uint32_t size_low = 0;
  std::wstring name;
};

inline constexpr std::size_t kFileDescriptorWideSize = 592;
inline constexpr std::size_t kFileDescriptorAnsiSize = 332;
inline constexpr std::uint32_t kFdAttributes = 0x4;
inline constexpr std::uint32_t kFdCreateTime = 0x8;
inline constexpr std::uint32_t kFdAccessTime = 0x10;
inline constexpr std::uint32_t kFdWriteTime = 0x20;
inline constexpr std::uint32_t kFdFileSize = 0x40;

// The items the block really holds: no more than its count announces, than its bytes hold, or
// than `max_items`. Names end at their first zero or after 260 characters.
std::vector<FileDescriptorItem> ParseFileGroupDescriptor(std::span<const std::uint8_t> block,
                                                         bool wide, std::size_t max_items);

}  // namespace zelko
