#include "clipboard/received_files.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "clipboard/clipboard_log_names.h"
#include "clipboard/file_list.h"
#include "common/logging.h"
#include "common/one_shot.h"
#include "common/path_text.h"
#include "platform/file_access.h"

namespace zelko {
namespace {

// A refused name is logged only this far: enough to recognise it, never a flood.
constexpr std::size_t kLoggedNameBytes = 80;

// Children of every node of a list under one ordered map: lookups cost a logarithm of the list
// and compare bounded names, and no hash a peer could aim collisions at is involved.
struct ChildKey {
  std::uint32_t parent;
  std::string_view name;
};
struct ChildLess {
  using is_transparent = void;
  static ChildKey View(const std::pair<std::uint32_t, std::string>& key) {
    return {key.first, key.second};
  }
  static ChildKey View(const ChildKey& key) { return key; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    const ChildKey x = View(a), y = View(b);
    return x.parent != y.parent ? x.parent < y.parent : x.name < y.name;
  }
};

std::string_view Shortened(std::string_view name) { return name.substr(0, kLoggedNameBytes); }

}  // namespace

std::vector<std::string> ReceivedList::PathOf(std::uint32_t node) const {
  std::vector<std::string> path;
  for (; node != 0 && node < nodes.size(); node = nodes[node].parent) {
    path.push_back(nodes[node].name);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<std::string> ReceivedList::TopLevelNames() const {
  std::vector<std::string> names;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (nodes[i].parent == 0) names.push_back(nodes[i].name);
  }
  return names;
}

std::optional<ReceivedList> CheckReceivedList(const std::vector<CBRemoteFileEntry>& entries) {
  if (entries.size() > kMaxReceivedEntries) {
    LOG_WARN("{}: refused a received list of {} entries (at most {})", ClipboardWriterLogName(),
             entries.size(), kMaxReceivedEntries);
    return std::nullopt;
  }
  ReceivedList list;
  list.nodes.emplace_back();  // the list's own folder
  std::map<std::pair<std::uint32_t, std::string>, std::uint32_t, ChildLess> children;
  std::size_t bad_names = 0, bad_sizes = 0, conflicts = 0, over_bound = 0;
  std::optional<std::string_view> first_refused;
  for (const auto& entry : entries) {
    const std::size_t refused_before = bad_names + bad_sizes + conflicts + over_bound;
    auto parts = SplitReceivedName(entry.rel);
    if (!parts) {
      ++bad_names;
    } else if (entry.size > kMaxReceivedFileSize) {
      ++bad_sizes;
    } else {
      // Follow the part of the name that exists already; a file on the way blocks it.
      std::uint32_t node = 0;
      std::size_t depth = 0;
      bool blocked = false;
      for (; depth < parts->size(); ++depth) {
        auto it = children.find(ChildKey{node, (*parts)[depth]});
        if (it == children.end()) break;
        node = it->second;
        if (!list.nodes[node].is_directory) {
          blocked = true;
          break;
        }
      }
      const auto index = static_cast<std::int32_t>(list.entries.size());
      if (blocked) {
        ++conflicts;  // a second file of that name, or a name below a file
      } else if (depth == parts->size()) {
        // The name is a folder already: an implied folder takes the entry that names it.
        if (entry.is_directory && list.nodes[node].entry < 0) {
          list.nodes[node].entry = index;
          list.entries.push_back(entry);
          list.entry_nodes.push_back(node);
        } else {
          ++conflicts;
        }
      } else if (list.nodes.size() - 1 + (parts->size() - depth) > kMaxReceivedNodes) {
        ++over_bound;
      } else {
        for (; depth < parts->size(); ++depth) {
          const bool last = depth + 1 == parts->size();
          ReceivedList::Node added;
          added.parent = node;
          added.name = (*parts)[depth];
          added.is_directory = !last || entry.is_directory;
          added.entry = last ? index : -1;
          node = static_cast<std::uint32_t>(list.nodes.size());
          children.emplace(std::make_pair(added.parent, added.name), node);
          list.nodes.push_back(std::move(added));
        }
        list.entries.push_back(entry);
        list.entry_nodes.push_back(node);
      }
    }
    if (!first_refused && bad_names + bad_sizes + conflicts + over_bound != refused_before) {
      first_refused = Shortened(entry.rel);
    }
  }
  if (first_refused) {
    std::string reasons;
    auto add = [&](std::size_t count, std::string_view one, std::string_view many) {
      if (!count) return;
      if (!reasons.empty()) reasons += ", ";
      reasons += fmt::format("{} {}", count, count == 1 ? one : many);
    };
    add(bad_names, "bad name", "bad names");
    add(bad_sizes, "bad size", "bad sizes");
    add(conflicts, "duplicate or below a file", "duplicates or below a file");
    add(over_bound, "beyond the list's folder bound", "beyond the list's folder bound");
    LOG_WARN("{}: refused {} of {} received entries ({}); first {:?}", ClipboardWriterLogName(),
             entries.size() - list.entries.size(), entries.size(), reasons, *first_refused);
  }
  return list;
}

std::optional<Bytes> ReadRemoteRange(CBRemoteDataReader& reader, const std::string& access_key,
                                     std::int64_t offset, std::int64_t length,
                                     std::chrono::milliseconds timeout,
                                     const std::atomic<bool>* cancel) {
  struct Reply {
    int status = 0;
    std::optional<Bytes> data;
  };
  auto pending = std::make_shared<OneShot<Reply>>();
  reader.AsyncReadData(access_key, offset, length,
                       [pending](int status, std::optional<Bytes> data) {
                         pending->Set({status, std::move(data)});
                       });
  // A cancel is seen within this slice; nothing else wakes the waiter early.
  constexpr auto kCancelSlice = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (cancel && cancel->load())) break;
    if (pending->WaitUntilSet(std::min(deadline, now + kCancelSlice))) break;
  }
  Reply* reply = pending->Abandon();  // a late answer finds the request closed
  if (!reply || reply->status != kReadOk || !reply->data) return std::nullopt;
  if (reply->data->size() > static_cast<std::size_t>(length))
    reply->data->resize(static_cast<std::size_t>(length));
  return std::move(reply->data);
}

namespace {

bool FetchInto(const ReceivedList& list, const std::filesystem::path& folder,
               const FetchLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.overall;
  // Parents come before their children, so each folder is made in one step.
  for (std::uint32_t n = 1; n < list.nodes.size(); ++n) {
    const ReceivedList::Node& node = list.nodes[n];
    std::filesystem::path path = folder;
    for (const auto& part : list.PathOf(n)) path /= part;
    std::error_code ec;
    if (node.is_directory) {
      if (!CreatePrivateFolder(path, ec)) {
        LOG_ERROR("{}: unable to create {:?}, error={}", ClipboardWriterLogName(), PathForLog(path),
                  ec.value());
        return false;
      }
      continue;
    }
    const CBRemoteFileEntry& entry = list.entries[static_cast<std::size_t>(node.entry)];
    // The folder is new and every component was checked; a new private file still makes sure
    // nothing already there is written through.
    PlatformFile file = PlatformFile::CreateNewPrivate(path, ec);
    if (!file.is_open()) {
      LOG_ERROR("{}: unable to create {:?}, error={}", ClipboardWriterLogName(), PathForLog(path),
                ec.value());
      return false;
    }
    const char* failure = entry.reader || entry.size == 0 ? nullptr : "no reader";
    const auto size = static_cast<std::int64_t>(entry.size);  // checked: at most 2^62
    for (std::int64_t offset = 0; !failure && offset < size;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || (limits.cancel && limits.cancel->load())) {
        failure = now >= deadline ? "out of time" : "cancelled";
        break;
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now);  // never 0 before it
      const std::int64_t length = std::min(kMaxRemoteReadLength, size - offset);
      auto data = ReadRemoteRange(*entry.reader, entry.access_key, offset, length,
                                  std::min(limits.per_read, left), limits.cancel);
      // A reply shorter than asked means the body ended before its declared size: a copy
      // that silently ends early (or a zero reply that never advances) is worse than none.
      if (!data) {
        failure = std::chrono::steady_clock::now() >= deadline ? "out of time" : "read failed";
      } else if (static_cast<std::int64_t>(data->size()) != length) {
        failure = "short reply";
      } else if (!file.WriteAll(data->data(), data->size())) {
        failure = "write failed";
      } else {
        offset += length;
      }
    }
    file.Close();
    if (failure) {
      LOG_ERROR("{}: unable to fetch {:?}: {}", ClipboardWriterLogName(), Shortened(entry.rel),
                failure);
      return false;
    }
  }
  return true;
}

}  // namespace

bool FetchReceivedList(const ReceivedList& list, const std::filesystem::path& folder,
                       const FetchLimits& limits) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  std::uint64_t declared = 0;
  for (const auto& entry : list.entries) {
    if (!entry.is_directory) declared = std::min(declared + entry.size, kMaxReceivedFileSize * 2);
  }
  const auto space = std::filesystem::space(folder.parent_path(), ec);
  if (ec || declared > space.available) {
    LOG_ERROR("{}: received files need {} bytes, {} are free in {:?}", ClipboardWriterLogName(),
              declared, ec ? 0 : space.available, PathForLog(folder.parent_path()));
    return false;
  }
  if (!CreatePrivateFolder(folder, ec)) {
    LOG_ERROR("{}: unable to create {:?}, error={}", ClipboardWriterLogName(), PathForLog(folder),
              ec.value());
    return false;
  }
  if (FetchInto(list, folder, limits)) return true;
  // Half-fetched bodies would look like real files to whoever opens the folder.
  std::filesystem::remove_all(folder, ec);
  return false;
}

}  // namespace zelko
