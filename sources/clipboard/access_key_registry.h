#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clipboard/clipboard_model.h"

namespace zelko {

// Gives every body sent to a peer one random key for its whole life, finds the body again by
// that key, and forgets the keys of older clipboard contents once they have been idle for a
// minute. Keys of the current content are never swept.
class AccessKeyRegistry {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since 1970
  static constexpr std::size_t kKeyLength = 16;
  static constexpr std::int64_t kIdleLimitMs = 59999;  // idle for a minute or longer

  AccessKeyRegistry();
  explicit AccessKeyRegistry(Clock clock);

  // Returns the provider's key, assigning a fresh one on its first registration.
  std::string Register(std::int32_t sequence, const std::shared_ptr<DataProvider>& provider);
  // Null when the key is unknown; a hit counts as activity of its snapshot.
  std::shared_ptr<DataProvider> Lookup(std::string_view key);
  // Drops keys of snapshots older than `current_sequence` idle for at least a minute.
  void Sweep(std::int32_t current_sequence);

  std::size_t size() const;

 private:
  struct Record {
    std::int32_t sequence;
    std::shared_ptr<DataProvider> provider;
  };

  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Record> keys_;
  std::map<std::int32_t, std::int64_t> sequences_;  // sequence -> last activity (ms)
};

// A new random key: 16 characters of "A-Za-z0-9-_".
std::string MakeAccessKey();

}  // namespace zelko
