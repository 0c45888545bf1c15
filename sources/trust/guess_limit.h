#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zelko {

struct GuessLimitOptions {
  // Failures from one address within `window` that lock it out for `lockout`.
  int failures_per_address = 5;
  // Failures from all addresses together within `window` after which nobody may try until
  // the oldest leaves the window: one host can take many addresses on a LAN.
  int failures_in_all = 25;
  std::chrono::steady_clock::duration window = std::chrono::minutes(10);
  std::chrono::steady_clock::duration lockout = std::chrono::hours(1);
  // Addresses remembered at most; beyond, the one quiet longest is forgotten.
  std::size_t max_addresses = 4096;
};

// Every pairing attempt is one guess at the PIN. The attempt is counted as a failure when it
// starts and taken back when its confirmation succeeds, so a client that learns the server's
// confirmation and then hangs up has spent its guess all the same. Callable from any thread.
class PairingGuessLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PairingGuessLimit(GuessLimitOptions options = {},
                             std::function<Clock::time_point()> now = Clock::now)
      : options_(options), now_(std::move(now)) {}

  enum class Verdict { kAllowed, kLockedOut, kBusy };
  // Counts one guess from `address` unless the address is locked out (kLockedOut) or too many
  // guesses failed lately from all addresses together (kBusy). An address whose last failures
  // fill its allowance is locked out at its next attempt; that is logged once.
  Verdict Begin(const std::string& address);
  // The attempt counted by the last Begin from `address` succeeded: it is taken back, and a
  // lockout that attempts still running at the time began ends.
  void Succeeded(const std::string& address);

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
    std::optional<Clock::time_point> locked_until;
    Clock::time_point last_seen;
  };
  void Expire(Entry& entry, Clock::time_point now) const;
  void MakeRoom(Clock::time_point now);

  const GuessLimitOptions options_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::deque<Clock::time_point> all_failures_;
};

}  // namespace zelko
