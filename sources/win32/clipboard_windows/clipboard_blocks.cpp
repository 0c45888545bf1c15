/*
 * Turns raw clipboard memory into strings, path lists and file descriptors, working only on the
 * bytes passed in and keeping nothing between calls. Two bounded readers, one for UTF-16 and one
 * for single bytes, find where each string ends and report whether a zero ended it. The drop list
 * relies on that report to detect its end, while the other callers ignore it. ANSI text is first
 * cut out as bytes and then converted through the system code page.
 */
#include "win32/clipboard_windows/clipboard_blocks.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace zelko {
namespace {

// The caller must have checked that four bytes lie at the offset. Copying avoids an unaligned
// read, since offsets come from the block.
std::uint32_t ReadU32(std::span<const std::uint8_t> data, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, data.data() + offset, sizeof value);  // little-endian, as stored
  return value;
}

std::int64_t ReadFileTime(std::span<const std::uint8_t> data, std::size_t offset) {
  std::uint64_t value = 0;
  std::memcpy(&value, data.data() + offset, sizeof value);
  // Clearing the top bit keeps the signed result from ever being negative.
  return static_cast<std::int64_t>(value & 0x7FFF'FFFF'FFFF'FFFFULL);
}

// Zero-terminated UTF-16 at `offset` (in bytes); `terminated` tells whether the zero was found
// before `limit` bytes or the end.
std::wstring ReadWide(std::span<const std::uint8_t> data, std::size_t offset, std::size_t limit,
                      bool& terminated) {
  std::wstring out;
  const std::size_t end = std::min(data.size(), offset + limit);
  terminated = false;
  // A unit is read only when both its bytes lie before the end, so an odd last byte is skipped.
  for (std::size_t i = offset; i + 1 < end; i += 2) {
    const auto unit = static_cast<wchar_t>(data[i] | data[i + 1] << 8);
    if (unit == 0) {
      terminated = true;
      break;
    }
    out.push_back(unit);
  }
  return out;
}

// The single-byte counterpart of ReadWide, with the limit again in bytes.
std::string ReadNarrow(std::span<const std::uint8_t> data, std::size_t offset, std::size_t limit,
                       bool& terminated) {
  const std::size_t end = std::min(data.size(), offset + limit);
  std::string out;
  terminated = false;
  for (std::size_t i = offset; i < end; ++i) {
    if (data[i] == 0) {
      terminated = true;
      break;
    }
    out.push_back(static_cast<char>(data[i]));
  }
  return out;
}

}  // namespace

std::wstring WideTextFromBlock(std::span<const std::uint8_t> block) {
  bool terminated = false;
  return ReadWide(block, 0, block.size(), terminated);
}

std::string BytesUpToNul(std::span<const std::uint8_t> block) {
  bool terminated = false;
  return ReadNarrow(block, 0, block.size(), terminated);
}

std::wstring AnsiToWide(std::string_view ansi) {
  // The Windows call takes its length as an int, so longer input is refused rather than truncated.
  if (ansi.empty() || ansi.size() > INT_MAX) return {};
  const int length = static_cast<int>(ansi.size());
  // The first call only measures; the second fills a buffer of exactly that size. With an explicit
  // length no terminating zero is counted or written.
  const int units = MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, nullptr, 0);
  if (units <= 0) return {};
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, out.data(), units) != units) return {};
  return out;
}

std::string WideToAnsi(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int length = static_cast<int>(wide.size());
  const int bytes =
      WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, wide.data(), length, out.data(), bytes, nullptr, nullptr) !=
      bytes) {
    return {};
  }
  return out;
}

// A wide list whose first path is "C:\a" at offset 20 uses (4 + 1) * 2 = 10 bytes, so the next
// path is read at 30; a zero unit there ends the list. An empty list is still a result, distinct
// from nullopt for a bad header.
std::optional<std::vector<std::wstring>> ParseDropList(std::span<const std::uint8_t> block,
                                                       std::size_t max_paths) {
  constexpr std::size_t kHeader = 20;  // DROPFILES: offset, point, non-client flag, wide flag
  if (block.size() < kHeader) return std::nullopt;
  std::size_t offset = ReadU32(block, 0);
  const bool wide = ReadU32(block, 16) != 0;
  // The offset comes from the block itself, so it must point past the header and inside the block.
  if (offset < kHeader || offset >= block.size()) return std::nullopt;
  std::vector<std::wstring> paths;
  while (offset < block.size() && paths.size() < max_paths) {
    bool terminated = false;
    std::wstring path;
    std::size_t consumed = 0;
    if (wide) {
      path = ReadWide(block, offset, block.size() - offset, terminated);
      consumed = (path.size() + 1) * 2;
    } else {
      const std::string narrow = ReadNarrow(block, offset, block.size() - offset, terminated);
      path = AnsiToWide(narrow);
      // Counted from the original bytes, not the converted text: in a multi-byte code page two
      // bytes can become one UTF-16 unit.
      consumed = narrow.size() + 1;
    }
    // An ANSI path that fails to convert is empty as well and also ends the list.
    if (!terminated || path.empty()) break;  // the list's final empty path, or a cut block
    paths.push_back(std::move(path));
    offset += consumed;
  }
  return paths;
}

std::vector<FileDescriptorItem> ParseFileGroupDescriptor(std::span<const std::uint8_t> block,
                                                         bool wide, std::size_t max_items) {
  std::vector<FileDescriptorItem> items;
  if (block.size() < 4) return items;
  const std::size_t record = wide ? kFileDescriptorWideSize : kFileDescriptorAnsiSize;
  const std::size_t announced = ReadU32(block, 0);
  // Whole records after the four-byte count. A wide block of 1188 bytes holds (1188 - 4) / 592 =
  // 2, so an announced count of 5 is cut to 2.
  const std::size_t held = (block.size() - 4) / record;
  const std::size_t count = std::min({announced, held, max_items});
  // The name fills the rest of the record: 72 + 260 * 2 = 592 bytes wide, 72 + 260 = 332 ANSI.
  constexpr std::size_t kNameOffset = 72;
  constexpr std::size_t kNameChars = 260;
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const std::uint8_t> data = block.subspan(4 + i * record, record);
    FileDescriptorItem item;
    // Fields are copied whether or not the flags mark them as valid; the caller must test the
    // flags before using them.
    item.flags = ReadU32(data, 0);
    item.attributes = ReadU32(data, 36);
    item.creation_time = ReadFileTime(data, 40);
    item.last_access_time = ReadFileTime(data, 48);
    item.last_write_time = ReadFileTime(data, 56);
    item.size_high = ReadU32(data, 64);
    item.size_low = ReadU32(data, 68);
    // Not checked afterwards: a name that fills all 260 characters without a zero is kept whole.
    bool terminated = false;
    if (wide) {
      item.name = ReadWide(data, kNameOffset, kNameChars * 2, terminated);
    } else {
      item.name = AnsiToWide(ReadNarrow(data, kNameOffset, kNameChars, terminated));
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace zelko
