/*
 * Turns copied paths into clipboard snapshot entries, and splits names received from peers into
 * checked components. ReadLocalFileList takes its root from the first usable path, makes entries
 * for the copied items through MakeEntry, and then descends into the copied folders with
 * WalkFolder. A WorkItem carries the state down the walk: rel grows by the names met on the way,
 * while full may be swapped for a link's target. File bodies are not read here; a file's entry
 * carries a provider for that.
 */
#include "clipboard/file_list.h"

#include <algorithm>
#include <memory>

#include "clipboard/clipboard_log_names.h"
#include "clipboard/simple_file_data_provider.h"
#include "common/logging.h"
#include "common/path_text.h"
#include "platform/file_access.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;

struct WorkItem {
  fs::path full;
  std::string rel;  // "/" separated while walking
  fs::path tree;    // the copied folder a walk descends from, links resolved
};

// True when `path` is `tree` or lies below it; both without links, "." or "..".
bool IsWithin(const fs::path& path, const fs::path& tree) {
  auto p = path.begin();
  // Compares whole components, not characters: "/a/bc" is not within "/a/b", though the strings
  // share a prefix.
  for (auto t = tree.begin(); t != tree.end(); ++t, ++p) {
    if (p == path.end() || *p != *t) return false;
  }
  return true;
}

// A link found inside a copied folder stands for its target when that lies inside the same
// copied folder; otherwise (or when it leads nowhere) it is skipped.
bool ResolveLinkInTree(WorkItem& item) {
  std::error_code ec;
  fs::path target = fs::canonical(item.full, ec);
  if (ec) {
    LOG_ERROR("{}: unable to get attributes for {}, error={}", ClipboardReaderLogName(),
              PathForLog(item.full), ec.value());
    return false;
  }
  if (!IsWithin(target, item.tree)) {
    LOG_WARN("{}: {} links outside the copied folder {}; skipped", ClipboardReaderLogName(),
             PathForLog(item.full), PathForLog(item.tree));
    return false;
  }
  // Only full changes; rel keeps the link's own name, so the entry appears where the link stood.
  item.full = std::move(target);
  return true;
}

// Follows links, since fs::status does. On false, entry is left untouched and the caller must not
// add it.
bool MakeEntry(ThreadPool& pool, const WorkItem& item, CBFileEntry& entry) {
  std::error_code ec;
  const fs::file_status status = fs::status(item.full, ec);
  std::optional<FileTimes> times;
  if (!ec) times = ReadFileTimes(item.full, ec);
  if (!times) {
    LOG_ERROR("{}: unable to get attributes for {}, error={}", ClipboardReaderLogName(),
              PathForLog(item.full), ec.value());
    return false;
  }
  entry = {};
  entry.rel = ToWireRelativeName(item.rel);
  entry.is_directory = fs::is_directory(status);
  entry.attributes = entry.is_directory ? kFileAttributeDirectory : kFileAttributeNormal;
  constexpr auto kAnyWrite =
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  if ((status.permissions() & kAnyWrite) == fs::perms::none) {
    // Normal gives way to read-only, but the directory bit stays: a file without write bits gets
    // 0x1, such a folder 0x11.
    entry.attributes = (entry.attributes & ~kFileAttributeNormal) | kFileAttributeReadOnly;
  }
  entry.creation_time = times->creation;
  entry.last_access_time = times->last_access;
  entry.last_write_time = times->last_write;
  if (!entry.is_directory) {
    // Only regular files have a size here; a device or pipe reads as empty.
    const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(item.full, ec) : 0;
    // A size that cannot be read becomes 0; the entry is still listed.
    entry.size = ec ? 0 : size;
    entry.random_access = true;
    entry.provider = std::make_shared<SimpleFileDataProvider>(pool, item.full);
  }
  return true;
}

void WalkFolder(ThreadPool& pool, const WorkItem& folder, CBFileList& entries) {
  // This cap also ends the recursion when a link leads back to a folder above it: each pass adds
  // at least the link's entry.
  if (entries.size() >= kMaxFileListEntries) return;
  std::error_code ec;
  fs::directory_iterator it(folder.full, ec);
  if (ec) {
    LOG_ERROR("{}: walk dir {} failed, error={}", ClipboardReaderLogName(), PathForLog(folder.full),
              ec.value());
    return;
  }
  std::vector<WorkItem> sub_folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::optional<std::string> name = PathToUtf8(it->path().filename());
    if (!name) {
      LOG_WARN("{}: {} has a name that is not text; skipped", ClipboardReaderLogName(),
               PathForLog(it->path()));
      continue;
    }
    WorkItem item{it->path(), folder.rel + "/" + *name, folder.tree};
    std::error_code link_ec;
    const bool link = it->is_symlink(link_ec);
    CBFileEntry entry;
    // The link is resolved first, so that the attributes, the size and the provider all come from
    // the checked target.
    if ((!link || ResolveLinkInTree(item)) && MakeEntry(pool, item, entry)) {
      if (entry.is_directory) sub_folders.push_back(item);
      entries.push_back(std::move(entry));
    }
    if (entries.size() >= kMaxFileListEntries) break;
  }
  // A failed increment makes the iterator equal to the end, so the error shows up only here;
  // entries found before it are kept.
  if (ec)
    LOG_ERROR("{}: walk dir {} failed, error={}", ClipboardReaderLogName(), PathForLog(folder.full),
              ec.value());
  for (const auto& sub : sub_folders) WalkFolder(pool, sub, entries);
}

}  // namespace

CBFileList ReadLocalFileList(ThreadPool& pool, const std::vector<fs::path>& paths) {
  CBFileList entries;
  std::vector<WorkItem> dropped_folders;
  fs::path root;
  for (const auto& raw : paths) {
    if (entries.size() >= kMaxFileListEntries) break;
    fs::path path = raw.lexically_normal();
    if (!path.has_filename()) path = path.parent_path();  // "dir/" names the folder itself
    if (!path.is_absolute() || !path.has_filename()) continue;
    if (root.empty()) {
      // Set before the path is examined, so it stays the root even if this first item is then
      // skipped.
      root = path.parent_path();
    }
    // With root "/home/u", "/home/u/d/x" gives "d/x" and stays, while "/home/v/x" gives "../v/x"
    // and is refused.
    const fs::path rel = path.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") {
      LOG_ERROR("{}: {} doesn't belong the root {}", ClipboardReaderLogName(), PathForLog(path),
                PathForLog(root));
      continue;
    }
    std::optional<std::string> rel_text = PathToUtf8(rel);
    if (!rel_text) {
      LOG_WARN("{}: {} has a name that is not text; skipped", ClipboardReaderLogName(),
               PathForLog(path));
      continue;
    }
    WorkItem item{path, std::move(*rel_text), {}};
    CBFileEntry entry;
    if (!MakeEntry(pool, item, entry)) continue;
    if (entry.is_directory) {
      std::error_code ec;
      // Link targets are compared with this path after resolution, so it must be resolved too. On
      // failure the folder is listed but not walked.
      item.tree = fs::canonical(path, ec);
      if (!ec) dropped_folders.push_back(item);
    }
    entries.push_back(std::move(entry));
  }
  // Walking starts after all copied items are in, so a large folder cannot use up the cap before a
  // later item.
  for (const auto& folder : dropped_folders) WalkFolder(pool, folder, entries);
  return entries;
}

std::string ToWireRelativeName(std::string_view posix_relative) {
  std::string out(posix_relative);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::optional<std::vector<std::string>> SplitReceivedName(std::string_view wire_name) {
  if (wire_name.size() > kMaxReceivedNameBytes) return std::nullopt;
  const auto depth =
      static_cast<std::size_t>(std::count(wire_name.begin(), wire_name.end(), '\\')) + 1;
  // Separators are counted before anything is allocated: "a\b\c" has two, so depth 3.
  if (depth > kMaxReceivedDepth) return std::nullopt;
  std::vector<std::string> parts;
  parts.reserve(depth);
  std::size_t start = 0;
  while (true) {
    std::size_t end = wire_name.find('\\', start);
    std::string_view part = wire_name.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty name, a leading or trailing "\" and a doubled one all yield an empty part here. The
    // explicit length 2 keeps the NUL in the searched set.
    if (part.empty() || part.size() > kMaxReceivedComponentBytes || part == "." || part == ".." ||
        part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      return std::nullopt;
    }
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace zelko
