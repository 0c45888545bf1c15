#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discovery/mdns_service.h"

namespace zelko {

inline constexpr std::uint32_t kFirstRequestIdBase = 4096;  // the first id handed out is 4097
inline constexpr std::uint32_t kLastRequestId = 0xDEADBEEF;

// What a request's completions call, shared between the table entry and a completion that
// runs while the entry is cancelled.
struct mDNSCallbacks {
  mDNSRegisteredCallable on_registered;  // registrations only
  mDNSFoundCallable on_found;            // browses only
  std::string required_prefix;           // browses only
};

// The pending requests of a DNS-SD adapter, by request id. Every operation locks for its own
// duration only, so completions can copy out what they need and call user code unlocked.
// Id 0 is never handed out: it means "no request".
template <class Entry>
class mDNSRequestTable {
 public:
  // Hands out the next id (4097 first; after 0xDEADBEEF it starts at 4097 again) and reserves
  // it with an empty entry.
  std::int32_t AllocateRequestId() {
    std::lock_guard lock(mutex_);
    std::uint32_t id = ++next_id_;
    if (id == 0) id = ++next_id_;  // only reachable by a counter set past the wrap point
    if (id == kLastRequestId) next_id_ = kFirstRequestIdBase;
    // Ids above INT32_MAX come out negative: the same 32 bits, as the table's key type.
    const auto signed_id = static_cast<std::int32_t>(id);
    entries_[signed_id] = Entry{};
    return signed_id;
  }

  void StoreRequest(std::int32_t id, Entry entry) {
    if (id == 0) return;
    std::lock_guard lock(mutex_);
    entries_[id] = std::move(entry);
  }

  // Overwrites the entry only while it is still in the table: a completion or a cancel that
  // came first (and took it) is not undone. False when it was gone.
  bool UpdateRequest(std::int32_t id, Entry entry) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    it->second = std::move(entry);
    return true;
  }

  std::optional<Entry> FindRequest(std::int32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<Entry> TakeRequest(std::int32_t id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    std::optional<Entry> entry(std::move(it->second));
    entries_.erase(it);
    return entry;
  }

  void RemoveRequest(std::int32_t id) {
    if (id == 0) return;
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }

  std::vector<std::pair<std::int32_t, Entry>> Snapshot() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
  }

  // Lets tests reach the wrap point without four billion allocations.
  void SetLastIssuedIdForTesting(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    next_id_ = id;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::int32_t, Entry> entries_;
  std::uint32_t next_id_ = kFirstRequestIdBase;
};

}  // namespace zelko
