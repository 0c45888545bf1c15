/*
 * Limits guesses with sliding windows of failure times, one per address and one shared. Begin
 * pushes the same time onto both deques, and Succeeded relies on that equality to take the guess
 * back from both. These two hold the mutex throughout; Expire and MakeRoom take no lock and depend
 * on their caller's.
 */
#include "trust/guess_limit.h"

#include <algorithm>

#include "common/logging.h"

namespace zelko {

void PairingGuessLimit::Expire(Entry& entry, Clock::time_point now) const {
  while (!entry.failures.empty() && now - entry.failures.front() >= options_.window) {
    entry.failures.pop_front();
  }
  if (entry.locked_until && now >= *entry.locked_until) entry.locked_until.reset();
}

void PairingGuessLimit::MakeRoom(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Expire(it->second, now);
    if (it->second.failures.empty() && !it->second.locked_until) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  while (entries_.size() >= options_.max_addresses && !entries_.empty()) {
    auto quiet = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
    entries_.erase(quiet);
  }
}

PairingGuessLimit::Verdict PairingGuessLimit::Begin(const std::string& address) {
  std::lock_guard lock(mutex_);
  // Read under the lock, so times are appended in order; the expiry loops look only at the front
  // and need that.
  const auto now = now_();
  while (!all_failures_.empty() && now - all_failures_.front() >= options_.window) {
    all_failures_.pop_front();
  }
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // Makes room before inserting, so the new entry cannot itself be the one evicted.
    if (entries_.size() >= options_.max_addresses) MakeRoom(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& entry = it->second;
  Expire(entry, now);
  entry.last_seen = now;
  // Refused attempts return before anything is pushed, so retrying does not prolong a lockout.
  if (entry.locked_until) return Verdict::kLockedOut;
  if (static_cast<int>(entry.failures.size()) >= options_.failures_per_address) {
    entry.locked_until = now + options_.lockout;
    LOG_WARN("Pairing: {} refused for {} min after {} failed attempts", address,
             std::chrono::duration_cast<std::chrono::minutes>(options_.lockout).count(),
             entry.failures.size());
    return Verdict::kLockedOut;
  }
  if (static_cast<int>(all_failures_.size()) >= options_.failures_in_all) return Verdict::kBusy;
  entry.failures.push_back(now);
  all_failures_.push_back(now);
  return Verdict::kAllowed;
}

void PairingGuessLimit::Succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  if (!entry.failures.empty()) {
    auto counted = entry.failures.back();
    entry.failures.pop_back();
    auto in_all = std::find(all_failures_.rbegin(), all_failures_.rend(), counted);
    // A reverse iterator's base() lies one past its element, so stepping on once first makes erase
    // hit the match itself.
    if (in_all != all_failures_.rend()) all_failures_.erase(std::next(in_all).base());
  }
  entry.locked_until.reset();
}

}  // namespace zelko
