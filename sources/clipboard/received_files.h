#pragma once

// File lists received from peers: the checks every list passes before its names become paths
// here, a blocking range read with a deadline, and the fetch of a whole list into a folder
// (used where the remote file system cannot be mounted).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard_model.h"

namespace zelko {

// Each remote read stays below the peer's 4 MiB reply limit.
inline constexpr std::int64_t kMaxRemoteReadLength = 4 * 1024 * 1024 - 1024;

// A peer's own lists hold at most 256 entries; a list longer than this is refused whole.
inline constexpr std::size_t kMaxReceivedEntries = 65536;
// Files and folders of one list, the folders its names only imply included: names that share
// no prefix could otherwise make up to 128 folders per entry.
inline constexpr std::size_t kMaxReceivedNodes = 2 * kMaxReceivedEntries;
// Sizes up to 2^62 leave room for every offset and block count computed from them.
inline constexpr std::uint64_t kMaxReceivedFileSize = std::uint64_t{1} << 62;

// A checked list: the accepted entries in list order and the tree their names form. Node 0 is
// the list's own folder; every other node is one checked name component, after its parent.
struct ReceivedList {
  struct Node {
    std::uint32_t parent = 0;
    std::string name;
    bool is_directory = true;
    std::int32_t entry = -1;  // index into `entries`; -1 for a folder only implied by a name
  };

  std::vector<Node> nodes;
  std::vector<CBRemoteFileEntry> entries;
  std::vector<std::uint32_t> entry_nodes;  // the node of each entry

  bool empty() const { return entries.empty(); }
  // The names from the list's folder down to `node`.
  std::vector<std::string> PathOf(std::uint32_t node) const;
  // The distinct first components, in list order: what a paste offers.
  std::vector<std::string> TopLevelNames() const;
};

// Checks a received list in time and memory linear in its size. Entries with a refused name
// (see SplitReceivedName) or size, duplicates, entries below a file and entries beyond the node
// bound are dropped; a list of more than kMaxReceivedEntries entries is refused whole (nullopt).
// One log line sums up what was refused.
std::optional<ReceivedList> CheckReceivedList(const std::vector<CBRemoteFileEntry>& entries);

// Reads one range and waits for it at most `timeout`. Nothing on a failure status, on absent
// data, when the reader has not answered in time or once `cancel` is set (a late answer is then
// dropped).
std::optional<Bytes> ReadRemoteRange(CBRemoteDataReader& reader, const std::string& access_key,
                                     std::int64_t offset, std::int64_t length,
                                     std::chrono::milliseconds timeout,
                                     const std::atomic<bool>* cancel = nullptr);

struct FetchLimits {
  std::chrono::milliseconds per_read{std::chrono::seconds(60)};
  std::chrono::milliseconds overall{std::chrono::minutes(30)};
  const std::atomic<bool>* cancel = nullptr;  // stops the fetch between and during reads
};

// Writes the list under `folder` (created; must not exist yet), fetching every body in order.
// Refused before anything is fetched when the declared sizes exceed the free space there. False
// on the first failed, short or late range, a failed write, a cancel or the overall deadline;
// the folder is then removed with everything written into it.
bool FetchReceivedList(const ReceivedList& list, const std::filesystem::path& folder,
                       const FetchLimits& limits);

}  // namespace zelko
