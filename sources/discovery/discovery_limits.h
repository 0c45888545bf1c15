#pragma once

// Bounds that keep a flood of announcements (any host on the LAN may send as many as it likes,
// under as many names as it likes) from growing memory, work or the log without end. Shared by
// the discovery service and the DNS-SD adapters.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace zelko {

// A whole DNS name is at most 255 bytes on the wire (RFC 1035 2.3.4); anything longer is not
// a name any resolver produced.
inline constexpr std::size_t kMaxDnsNameBytes = 255;
// One TXT character-string is at most 255 bytes (RFC 6763 6.1). An announcement of ours has
// one string; 32 leaves room for other DNS-SD software and stops a record of thousands.
inline constexpr std::size_t kMaxTxtStringBytes = 255;
inline constexpr std::size_t kMaxTxtStrings = 32;

// Answers waiting for a worker of an adapter: each may block on a host lookup (up to 6 s), so
// a burst beyond this is dropped rather than queued for minutes; announcements repeat.
inline constexpr std::size_t kMaxPendingAnswers = 64;
// Service resolutions under way at once, one per instance name at most.
inline constexpr std::size_t kMaxConcurrentResolves = 32;
// A resolution still unanswered after this is given up (a later announcement starts another):
// an announcing host answers within a second, and a peer should link within a few seconds.
inline constexpr auto kServiceResolveTimeout = std::chrono::seconds(5);
// Host name -> address remembered from resolved services, as a fallback for host lookups.
inline constexpr std::size_t kMaxAddressHints = 64;

// The keys of work under way: a key already present, or a full set, is refused, so the same
// peer (or instance) is never worked on twice at once and the set never grows past its cap.
template <class Key>
class InFlightSet {
 public:
  explicit InFlightSet(std::size_t capacity) : capacity_(capacity) {}

  bool TryBegin(const Key& key) {
    std::lock_guard lock(mutex_);
    if (keys_.size() >= capacity_) return false;
    return keys_.insert(key).second;
  }
  void End(const Key& key) {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
  }
  bool Contains(const Key& key) const {
    std::lock_guard lock(mutex_);
    return keys_.count(key) != 0;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::set<Key> keys_;
};

// Host name -> the last address a resolved service of that host carried, with the instance
// that brought it. Bounded: the oldest entry goes when a new host arrives at the cap. An
// instance that goes away takes its hints with it.
class AddressHints {
 public:
  explicit AddressHints(std::size_t capacity = kMaxAddressHints) : capacity_(capacity) {}

  void Remember(std::string host, std::string address, std::string instance) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->host == host) {
        entries_.erase(it);
        break;
      }
    }
    if (capacity_ == 0) return;
    while (entries_.size() >= capacity_) entries_.pop_front();
    entries_.push_back({std::move(host), std::move(address), std::move(instance)});
  }
  std::optional<std::string> Find(std::string_view host) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.host == host) return entry.address;
    }
    return std::nullopt;
  }
  void ForgetInstance(std::string_view instance) {
    std::lock_guard lock(mutex_);
    entries_.remove_if([&](const Entry& entry) { return entry.instance == instance; });
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::string host;
    std::string address;
    std::string instance;
  };
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // oldest first; a few dozen entries, a list walk is cheap
};

// At most `burst` lines per window for one kind of message that others can trigger at will;
// the rest are counted, and the first line of the next window learns how many were left out.
class LogBudget {
 public:
  using Clock = std::chrono::steady_clock;

  LogBudget(std::size_t burst, Clock::duration window) : burst_(burst), window_(window) {}

  struct Grant {
    bool log = false;            // this line may be written
    std::size_t suppressed = 0;  // lines left out since the last written one (when log)
  };
  Grant Take(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (!started_ || now - window_start_ >= window_) {
      started_ = true;
      window_start_ = now;
      used_ = 0;
    }
    if (used_ >= burst_) {
      ++suppressed_;
      return {};
    }
    ++used_;
    return {true, std::exchange(suppressed_, 0)};
  }

 private:
  const std::size_t burst_;
  const Clock::duration window_;
  std::mutex mutex_;
  bool started_ = false;
  Clock::time_point window_start_{};
  std::size_t used_ = 0;
  std::size_t suppressed_ = 0;
};

}  // namespace zelko
