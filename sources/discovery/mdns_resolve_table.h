#pragma once

// Instances a browse has found by name alone. A DNS-SD browse answer often carries only the
// PTR record (the instance's SRV and TXT records are not cached yet), and such an instance is
// resolved before it can be used. Answers repeat and anybody on the LAN can announce, so the
// resolves are bounded: one per instance at a time (names compared as DNS names are, ASCII
// case-insensitively), a fixed number at once, and each given up after a deadline, since a
// resolve that never completes must not hold its place for good.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.h"

namespace zelko {

template <class Payload>
class mDNSResolveTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::int32_t browse_id = 0;
    std::string instance_name;
    Clock::time_point deadline;
    Payload payload{};
  };
  // Called on the table's own thread, with no lock held, for each resolve whose deadline has
  // passed; it is out of the table by then (the adapter cancels it there).
  using ExpiredCallable = std::function<void(Entry)>;

  mDNSResolveTable(std::chrono::milliseconds timeout, std::size_t max_at_once,
                   ExpiredCallable on_expired)
      : timeout_(timeout), max_at_once_(max_at_once), on_expired_(std::move(on_expired)) {}
  ~mDNSResolveTable() { Stop(); }
  mDNSResolveTable(const mDNSResolveTable&) = delete;
  mDNSResolveTable& operator=(const mDNSResolveTable&) = delete;

  // Ends the deadline thread (waiting for an expiry callable under way) and refuses new
  // resolves. What is still in the table stays there for TakeAll.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
  }

  // A ticket (never 0) naming the new resolve, or 0 when it is refused: the instance is being
  // resolved already, as many resolves as allowed are running, or the table is stopped.
  std::uint32_t Begin(std::int32_t browse_id, std::string_view instance_name, Payload payload) {
    std::lock_guard lock(mutex_);
    if (stopping_ || entries_.size() >= max_at_once_) return 0;
    for (const auto& [ticket, entry] : entries_) {
      if (EqualsIgnoreCase(entry.instance_name, instance_name)) return 0;
    }
    std::uint32_t ticket = 0;
    do {
      ticket = ++last_ticket_;
    } while (ticket == 0 || entries_.contains(ticket));
    entries_.emplace(ticket, Entry{browse_id, std::string(instance_name), Clock::now() + timeout_,
                                   std::move(payload)});
    if (!watcher_.joinable()) watcher_ = std::thread([this] { Watch(); });
    changed_.notify_all();
    return ticket;
  }

  // The resolve's entry, taken out; nothing when it was cancelled, expired or taken already.
  std::optional<Entry> Take(std::uint32_t ticket) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(ticket);
    if (it == entries_.end()) return std::nullopt;
    std::optional<Entry> entry(std::move(it->second));
    entries_.erase(it);
    return entry;
  }

  // The resolves started for one browse (when the browse is cancelled), taken out.
  std::vector<Entry> TakeForBrowse(std::int32_t browse_id) {
    return TakeIf([browse_id](const Entry& entry) { return entry.browse_id == browse_id; });
  }
  std::vector<Entry> TakeAll() {
    return TakeIf([](const Entry&) { return true; });
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  template <class Predicate>
  std::vector<Entry> TakeIf(Predicate predicate) {
    std::vector<Entry> taken;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (predicate(it->second)) {
        taken.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

  // Sleeps until the earliest deadline (or until the table changes), hands the expired
  // resolves to the callable, and ends when the table is stopped.
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const Clock::time_point now = Clock::now();
      std::vector<Entry> expired;
      std::optional<Clock::time_point> next;
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.deadline <= now) {
          expired.push_back(std::move(it->second));
          it = entries_.erase(it);
          continue;
        }
        if (!next || it->second.deadline < *next) next = it->second.deadline;
        ++it;
      }
      if (!expired.empty()) {
        lock.unlock();
        for (Entry& entry : expired) {
          if (on_expired_) on_expired_(std::move(entry));
        }
        lock.lock();
        continue;  // the table may have changed meanwhile
      }
      if (next) {
        changed_.wait_until(lock, *next);
      } else {
        changed_.wait(lock);
      }
    }
  }

  const Clock::duration timeout_;
  const std::size_t max_at_once_;
  const ExpiredCallable on_expired_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::uint32_t last_ticket_ = 0;
  bool stopping_ = false;
  std::thread watcher_;  // started with the first resolve, so an idle adapter has no thread
};

}  // namespace zelko
