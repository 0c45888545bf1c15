/*
 * Keeps peer fingerprints in a map and mirrors the whole map as one string in the settings store.
 * Load or Reset has to run before Pin, since they set the tag that Store writes ahead of the
 * entries. Lookups read memory alone, while Pin changes the map and then rewrites the string. One
 * mutex guards the map, the tag and the order counter, and stays held during store calls.
 */
#include "trust/peer_pins.h"

#include <algorithm>
#include <span>
#include <vector>

#include "common/crypto.h"
#include "common/logging.h"
#include "common/text.h"

namespace zelko {

namespace {

// Hashed ahead of the PIN; changing this text changes each tag, so Load would drop pins stored
// earlier.
constexpr char kTagContext[] = "zelko peer pins v1\n";

std::optional<std::uint64_t> ParsePeerId(std::string_view text) {
  // Sixteen hex digits fill exactly 64 bits, so the shifts below cannot lose a digit.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = HexValue(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::optional<Fingerprint> ParseFingerprint(std::string_view text) {
  auto bytes = HexToBytes(text);
  if (bytes.size() != Fingerprint{}.size()) return std::nullopt;
  Fingerprint fingerprint{};
  std::copy(bytes.begin(), bytes.end(), fingerprint.begin());
  return fingerprint;
}

}  // namespace

std::string PinsTag(std::string_view pin) {
  std::string input = kTagContext;
  input.append(pin);
  auto digest = Sha256(input);
  return BytesToHex(std::span<const std::uint8_t>(digest.data(), 8));
}

void PeerPins::Load(std::string_view pin) {
  std::lock_guard lock(mutex_);
  tag_ = PinsTag(pin);
  pins_.clear();
  next_order_ = 0;
  auto value = store_.Read(kPinsValueName);
  if (!value || value->index() != kTagString) return;
  std::string_view text = std::get<std::string>(*value);
  auto semicolon = text.find(';');
  // Without a semicolon the whole text is compared, so a bare tag counts as a valid empty list.
  if (text.substr(0, semicolon) != tag_) {
    LOG_INFO("Pairing: the stored pins were made with another PIN and are dropped");
    store_.Delete(kPinsValueName);
    return;
  }
  text = semicolon == std::string_view::npos ? std::string_view{} : text.substr(semicolon + 1);
  while (!text.empty() && pins_.size() < kMaxPinnedPeers) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    auto equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    auto peer = ParsePeerId(item.substr(0, equals));
    auto fingerprint = ParseFingerprint(item.substr(equals + 1));
    // Orders are renumbered from 0 in text order, and skipped items use up no number. A repeated
    // id keeps its last entry.
    if (peer && fingerprint) pins_[*peer] = {*fingerprint, next_order_++};
  }
}

void PeerPins::Reset(std::string_view pin) {
  std::lock_guard lock(mutex_);
  tag_ = PinsTag(pin);
  pins_.clear();
  next_order_ = 0;
  store_.Delete(kPinsValueName);
}

std::optional<Fingerprint> PeerPins::Find(std::uint64_t peer_id) const {
  std::lock_guard lock(mutex_);
  auto it = pins_.find(peer_id);
  if (it == pins_.end()) return std::nullopt;
  return it->second.fingerprint;
}

std::optional<std::uint64_t> PeerPins::PeerOf(const Fingerprint& fingerprint) const {
  std::lock_guard lock(mutex_);
  for (const auto& [peer, entry] : pins_) {
    if (entry.fingerprint == fingerprint) return peer;
  }
  return std::nullopt;
}

void PeerPins::Pin(std::uint64_t peer_id, const Fingerprint& fingerprint) {
  std::lock_guard lock(mutex_);
  // Runs before the size check, because removing the fingerprint's former id may already free a
  // place.
  std::erase_if(pins_, [&](const auto& item) {
    return item.first != peer_id && item.second.fingerprint == fingerprint;
  });
  // Pinning a known peer again adds no entry, so it evicts nobody even at the limit.
  if (!pins_.contains(peer_id) && pins_.size() >= kMaxPinnedPeers) {
    auto oldest = std::min_element(pins_.begin(), pins_.end(), [](const auto& a, const auto& b) {
      return a.second.order < b.second.order;
    });
    pins_.erase(oldest);
  }
  // A repeated pin also takes a fresh order, which moves the peer to the back of the eviction
  // queue.
  pins_[peer_id] = {fingerprint, next_order_++};
  Store();
}

std::size_t PeerPins::size() const {
  std::lock_guard lock(mutex_);
  return pins_.size();
}

void PeerPins::Store() {
  // Oldest first, so that a reload keeps the order in which room is made.
  std::vector<std::pair<std::uint64_t, const Entry*>> ordered;
  ordered.reserve(pins_.size());
  for (const auto& [peer, entry] : pins_) ordered.emplace_back(peer, &entry);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
  std::string text = tag_ + ";";
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (i) text += ',';
    // Ids carry no leading zeros: 31 is written as "1f", which ParsePeerId reads back as 1, then 1
    // * 16 + 15.
    text += fmt::format("{:x}={}", ordered[i].first, BytesToHex(ordered[i].second->fingerprint));
  }
  // After a failed write the new pin still holds in memory.
  if (!store_.Write(kPinsValueName, ConfigValue{text})) {
    LOG_ERROR("Pairing: the pins could not be stored");
  }
}

}  // namespace zelko
