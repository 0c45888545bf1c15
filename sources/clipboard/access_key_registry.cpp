#include "clipboard/access_key_registry.h"

#include <random>

#include "common/time_util.h"

namespace zelko {

namespace {
constexpr char kKeyAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string MakeAccessKey() {
  std::random_device device;
  std::mt19937 generator(device());
  std::string key(AccessKeyRegistry::kKeyLength, '\0');
  for (char& c : key) c = kKeyAlphabet[generator() & 63];
  return key;
}

AccessKeyRegistry::AccessKeyRegistry() : AccessKeyRegistry(&NowUnixMillis) {}
AccessKeyRegistry::AccessKeyRegistry(Clock clock) : clock_(std::move(clock)) {}

std::string AccessKeyRegistry::Register(std::int32_t sequence,
                                        const std::shared_ptr<DataProvider>& provider) {
  std::lock_guard lock(mutex_);
  if (!provider->access_key.empty()) return provider->access_key;
  std::int64_t now = clock_();
  std::string key;
  do {
    key = MakeAccessKey();
  } while (keys_.contains(key));
  keys_.emplace(key, Record{sequence, provider});
  provider->access_key = key;
  sequences_[sequence] = now;
  return key;
}

std::shared_ptr<DataProvider> AccessKeyRegistry::Lookup(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(std::string(key));
  if (it == keys_.end()) return nullptr;
  if (auto seq = sequences_.find(it->second.sequence); seq != sequences_.end()) {
    seq->second = clock_();
  }
  return it->second.provider;
}

void AccessKeyRegistry::Sweep(std::int32_t current_sequence) {
  std::int64_t now = clock_();
  std::vector<std::shared_ptr<DataProvider>> dropped;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    for (auto seq = sequences_.begin(); seq != sequences_.end() && seq->first < current_sequence;) {
      if (now - seq->second <= kIdleLimitMs) {
        ++seq;
        continue;
      }
      for (auto it = keys_.begin(); it != keys_.end();) {
        if (it->second.sequence == seq->first) {
          dropped.push_back(std::move(it->second.provider));
          it = keys_.erase(it);
        } else {
          ++it;
        }
      }
      seq = sequences_.erase(seq);
    }
  }
}

std::size_t AccessKeyRegistry::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

}  // namespace zelko
