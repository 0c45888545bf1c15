/*
 * Turns the node tree of a checked file list into flat descriptor items, then serializes those
 * items into the byte block that a pasting program reads. MakeRemoteFileItems walks the nodes
 * once, parents first, filtering by name, length, case and count, and keeps a wide and an ANSI
 * spelling of each path that survives. BuildFileGroupDescriptor later reads that result without
 * changing it, looking up size, times and attributes through the entry index stored in the item.
 * The item order fixes the record order, and a reader asks for contents by that same index, so the
 * items must not be reordered in between.
 */
#include "win32/clipboard_windows/remote_file_items.h"

#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <set>

#include "common/logging.h"
#include "win32/os_access_win32/wide_text.h"

namespace zelko {
namespace {

constexpr std::int64_t kFileTimeOf1970 = 116444736000000000;
constexpr std::int64_t kFileTimeUnitsPerSecond = 10000000;

// Attribute bits a peer may set on what is pasted here: the rest (system, reparse point, device,
// encrypted, offline, ...) describe the peer's own storage and would only mislead this side.
constexpr DWORD kOfferedAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;

// Folds A to Z only, independent of locale, which is enough because the names compared against are
// plain ASCII.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Compares the part before the first dot, less its trailing spaces: "nul.tar.gz" gives "nul" and
// "COM1 .txt" gives "COM1", both devices, while "COM10" leaves the number "10" and passes.
bool IsDeviceName(std::string_view component) {
  // The device is reached whatever follows the first dot, and with spaces before it.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (auto name : kNames) {
    if (EqualsAsciiNoCase(base, name)) return true;
  }
  // Must come before the substr calls: substr(3) throws on a base shorter than three characters.
  if (base.size() < 4) return false;
  const std::string_view prefix = base.substr(0, 3);
  if (!EqualsAsciiNoCase(prefix, "COM") && !EqualsAsciiNoCase(prefix, "LPT")) return false;
  const std::string_view number = base.substr(3);
  // COM0..COM9 and the superscript digits ¹ ² ³ (UTF-8 C2 B9, C2 B2, C2 B3), which Windows
  // treats as device numbers too.
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Converts in two passes, the first only measuring the bytes needed. Empty text returns early
// because WideCharToMultiByte treats a zero length as an error.
std::string ToAnsi(const std::wstring& wide) {
  if (wide.empty()) return {};
  // No best-fit mapping: it turns characters such as the full-width reverse solidus into '\'
  // and so would make one component of the wide name into two here.
  const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                         static_cast<int>(wide.size()), nullptr, 0, "_", nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                      out.data(), length, "_", nullptr);
  return out;
}

// Uppercases its own copy. The result serves as a comparison key, so the offered path keeps the
// peer's spelling.
std::wstring FoldCase(std::wstring text) {
  if (!text.empty()) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// One body for both descriptor types, whose fields differ only in the character type of the name.
// A null entry means a folder known just from the paths of other items: it gets no times and no
// peer attributes.
template <typename Descriptor>
void FillRecord(Descriptor& record, const RemoteFileItem& item, const CBRemoteFileEntry* entry) {
  record.dwFlags = FD_PROGRESSUI | FD_ATTRIBUTES;
  DWORD attributes = entry ? (entry->attributes & kOfferedAttributes) : 0;
  if (item.is_directory) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    record.dwFlags |= FD_FILESIZE;
    // FILE_ATTRIBUTE_NORMAL is valid only when no other attribute is set, so it is a fallback and
    // is never combined.
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    const std::uint64_t size = entry ? entry->size : 0;
    // A size of 5 GiB (0x140000000) becomes high 1 and low 0x40000000.
    record.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    record.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  }
  record.dwFileAttributes = attributes;
  if (!entry) return;
  auto set_time = [&record](std::int64_t seconds, DWORD flag, FILETIME& out) {
    const std::uint64_t value = FileTimeFromUnixSeconds(seconds);
    // Without its flag the field counts as absent, so an unknown time is not shown as a date in
    // 1601.
    if (value == 0) return;
    record.dwFlags |= flag;
    out.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    out.dwHighDateTime = static_cast<DWORD>(value >> 32);
  };
  set_time(entry->creation_time, FD_CREATETIME, record.ftCreationTime);
  set_time(entry->last_access_time, FD_ACCESSTIME, record.ftLastAccessTime);
  set_time(entry->last_write_time, FD_WRITESTIME, record.ftLastWriteTime);
}

}  // namespace

bool IsWindowsSafeComponent(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  for (char c : component) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would fail
    // the control character test below without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (std::strchr("<>:\"|?*/\\", c) != nullptr) return false;
  }
  if (component.back() == '.' || component.back() == ' ') return false;
  return !IsDeviceName(component);
}

std::uint64_t FileTimeFromUnixSeconds(std::int64_t seconds) {
  // The bounds come to -11644473600 and 910692730085 seconds. They are tested before the
  // multiplication, which could otherwise overflow a signed integer. One second after 1970 gives
  // 116444736010000000; zero seconds counts as unknown, not as 1970 itself.
  constexpr std::int64_t kEarliest = -(kFileTimeOf1970 / kFileTimeUnitsPerSecond);
  constexpr std::int64_t kLatest =
      (std::numeric_limits<std::int64_t>::max() - kFileTimeOf1970) / kFileTimeUnitsPerSecond;
  if (seconds == 0 || seconds < kEarliest || seconds > kLatest) return 0;
  return static_cast<std::uint64_t>(seconds * kFileTimeUnitsPerSecond + kFileTimeOf1970);
}

RemoteFileItems MakeRemoteFileItems(const ReceivedList& list) {
  RemoteFileItems result;
  // Copied whole and in order, so that node.entry stays a valid index when it is stored in an
  // item.
  result.entries = list.entries;
  // The wide path of every node offered so far; empty for the list's folder and for nodes
  // dropped (their descendants are dropped with them).
  std::vector<std::wstring> paths(list.nodes.size());
  std::vector<bool> offered(list.nodes.size(), false);
  std::set<std::wstring> folded;
  std::size_t unsafe = 0, too_long = 0, case_duplicates = 0, below_dropped = 0, cut = 0;
  // Node 0 is the list's own folder, which is not offered; a parent of 0 therefore means a
  // top-level item.
  for (std::size_t n = 1; n < list.nodes.size(); ++n) {
    const ReceivedList::Node& node = list.nodes[n];
    // Relies on parents preceding their children in the list: the parent's flag must be settled by
    // now. A dropped folder thus takes its whole subtree along, level by level.
    if (node.parent != 0 && !offered[node.parent]) {
      ++below_dropped;
      continue;
    }
    if (!IsWindowsSafeComponent(node.name)) {
      ++unsafe;
      continue;
    }
    std::wstring path = node.parent == 0 ? std::wstring() : paths[node.parent] + L'\\';
    path += Utf8ToWide(node.name);
    std::string ansi = ToAnsi(path);
    // Both spellings must fit, since the ANSI one can be longer: 150 characters of two bytes each
    // in a double-byte code page make 300 bytes.
    if (path.size() > kMaxDescriptorNameChars || ansi.size() > kMaxDescriptorNameChars) {
      ++too_long;
      continue;
    }
    // The first spelling wins: after "Docs", a later "docs" is dropped, and so is what lies below
    // it.
    if (!folded.insert(FoldCase(path)).second) {
      ++case_duplicates;
      continue;
    }
    // Goes on instead of leaving the loop, so that the remaining nodes are still counted for the
    // log line.
    if (result.items.size() == kMaxOfferedItems) {
      ++cut;
      continue;
    }
    // The path is copied here for the children to build on, before the move into the item empties
    // it.
    paths[n] = path;
    offered[n] = true;
    result.items.push_back({std::move(path), std::move(ansi), node.is_directory, node.entry});
  }
  if (unsafe + too_long + case_duplicates + below_dropped + cut != 0) {
    LOG_WARN(
        "ClipboardInstanceWindows: {} of {} received items not offered ({} not valid on Windows, "
        "{} longer than {} characters, {} equal but for case, {} below those, {} beyond {} items)",
        list.nodes.size() - 1 - result.items.size(), list.nodes.size() - 1, unsafe, too_long,
        kMaxDescriptorNameChars, case_duplicates, below_dropped, cut, kMaxOfferedItems);
  }
  return result;
}

std::vector<std::uint8_t> BuildFileGroupDescriptor(const RemoteFileItems& items, bool wide) {
  const std::size_t count = items.items.size();
  const std::size_t record_size = wide ? sizeof(FILEDESCRIPTORW) : sizeof(FILEDESCRIPTORA);
  // The count comes first in both the wide and the ANSI block, so one offset serves both. Two wide
  // records of 592 bytes make a block of 4 + 2 * 592 = 1188 bytes.
  const std::size_t header = offsetof(FILEGROUPDESCRIPTORW, fgd);
  std::vector<std::uint8_t> block(header + count * record_size, 0);
  const auto items_count = static_cast<UINT>(count);
  std::memcpy(block.data(), &items_count, sizeof(items_count));
  for (std::size_t i = 0; i < count; ++i) {
    const RemoteFileItem& item = items.items[i];
    // An index of -1 or one outside the entries gives a null entry, which FillRecord accepts.
    const CBRemoteFileEntry* entry =
        item.entry >= 0 && static_cast<std::size_t>(item.entry) < items.entries.size()
            ? &items.entries[static_cast<std::size_t>(item.entry)]
            : nullptr;
    std::uint8_t* at = block.data() + header + i * record_size;
    if (wide) {
      FILEDESCRIPTORW record{};
      FillRecord(record, item, entry);
      // Items are checked to fit with their terminator, which the zeroed record supplies.
      std::wmemcpy(record.cFileName, item.name.data(),
                   std::min(item.name.size(), kMaxDescriptorNameChars));
      std::memcpy(at, &record, sizeof(record));
    } else {
      FILEDESCRIPTORA record{};
      FillRecord(record, item, entry);
      // The ANSI name is limited in bytes, not characters; the last array element stays zero as
      // terminator.
      std::memcpy(record.cFileName, item.ansi_name.data(),
                  std::min(item.ansi_name.size(), kMaxDescriptorNameChars));
      std::memcpy(at, &record, sizeof(record));
    }
  }
  return block;
}

}  // namespace zelko
