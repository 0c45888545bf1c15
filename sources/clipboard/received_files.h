#pragma once

// File lists received from peers: the name checks every entry passes before it becomes a path
// here, a blocking range read with a deadline, and the fetch of a whole list into a folder
// (used where the remote file system cannot be mounted).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard_model.h"

namespace zelko {

// Each remote read stays below the peer's 4 MiB reply limit.
inline constexpr std::int64_t kMaxRemoteReadLength = 4 * 1024 * 1024 - 1024;

struct ReceivedItem {
  CBRemoteFileEntry entry;
  std::vector<std::string> components;  // checked: never empty, ".", "..", "/" or NUL
};

// The entries whose names pass the checks, in list order; refused ones are logged and dropped,
// as are duplicates and entries that would lie below a file.
std::vector<ReceivedItem> CheckReceivedList(const std::vector<CBRemoteFileEntry>& entries);

// The distinct first components, in list order: what a paste offers.
std::vector<std::string> TopLevelNames(const std::vector<ReceivedItem>& items);

// Reads one range and waits for it at most `timeout`. Nothing on a failure status, on absent
// data or when the reader has not answered in time (its late answer is then dropped).
std::optional<Bytes> ReadRemoteRange(CBRemoteDataReader& reader, const std::string& access_key,
                                     std::int64_t offset, std::int64_t length,
                                     std::chrono::milliseconds timeout);

// Writes the list under `folder` (created; must not exist yet), fetching every body in order.
// False on the first failed range or write; what was written stays.
bool FetchReceivedList(const std::vector<ReceivedItem>& items, const std::filesystem::path& folder,
                       std::chrono::milliseconds timeout_per_read);

}  // namespace zelko
