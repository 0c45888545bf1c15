#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_value.h"
#include "trust/identity.h"

namespace zelko {

inline constexpr char kPinsValueName[] = "pins";
// Far more computers than one LAN links; bounds the stored value (about 21 KB when full).
inline constexpr std::size_t kMaxPinnedPeers = 256;

// The certificates of the computers this one has paired with, by peer id: what each must show
// on every later link. Pins belong to the PIN they were made with: a new PIN drops them all,
// which is how a lost computer is shut out (change the PIN on the others). Written through to
// the settings store at every change; callable from any thread.
//
// Stored form (string value "pins"): the PIN tag, then ";" and one "<peer id>=<fingerprint>"
// per peer, both in lower-case hexadecimal, separated by ",". The tag is 16 hex digits of
// SHA-256 over a fixed context and the PIN; it tells pins made with another PIN (one edited in
// the settings while the program was not running) from ours. It says nothing an attacker who
// can read the settings could not read there already: the PIN is stored beside it.
class PeerPins {
 public:
  explicit PeerPins(SettingsStore& store) : store_(store) {}

  // Reads the stored pins; those made with another PIN than `pin` are dropped (and deleted).
  // Entries that do not parse are skipped.
  void Load(std::string_view pin);
  // Drops every pin and ties the (empty) store to `pin`.
  void Reset(std::string_view pin);

  std::optional<Fingerprint> Find(std::uint64_t peer_id) const;
  // The peer pinned to `fingerprint`, if any.
  std::optional<std::uint64_t> PeerOf(const Fingerprint& fingerprint) const;
  // Pins `peer_id` to `fingerprint` (replacing an older pin of the peer, or of the fingerprint
  // under another id: a reinstalled computer has a new id, a peer's key names one peer). When
  // the table is full the peer pinned longest ago makes room.
  void Pin(std::uint64_t peer_id, const Fingerprint& fingerprint);
  std::size_t size() const;

 private:
  void Store();  // with mutex_ held

  SettingsStore& store_;
  mutable std::mutex mutex_;
  std::string tag_;
  struct Entry {
    Fingerprint fingerprint;
    std::uint64_t order;  // when pinned, for making room
  };
  std::map<std::uint64_t, Entry> pins_;
  std::uint64_t next_order_ = 0;
};

// The tag of the pins made with `pin` (see above).
std::string PinsTag(std::string_view pin);

}  // namespace zelko
