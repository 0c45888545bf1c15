#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "clipboard/clipboard_model.h"

namespace zelko {

// An event as the wire names it: the copying computer's clock (seconds) and clipboard change
// counter.
struct EventStamp {
  std::int64_t time = 0;
  std::int32_t sequence = 0;
  bool operator==(const EventStamp&) const = default;
};

// What a subscriber tells us, on a subscription that links it again, about the content it holds:
// the time of the copy its clipboard holds now (its own or any peer's), and the last event it
// received from us.
struct SeenByPeer {
  std::optional<std::int64_t> content_time;
  std::optional<EventStamp> last_from_you;
  bool operator==(const SeenByPeer&) const = default;
};

// The subscription's metadata key that carries SeenByPeer (older peers neither send nor read it).
inline constexpr char kSeenMetadataKey[] = "x-last-seen";
// "c=<time>;f=<time>:<sequence>", either part left out when unknown.
std::string FormatSeen(const SeenByPeer& seen);
// nullopt for anything but that form (bounded: a peer wrote it).
std::optional<SeenByPeer> ParseSeen(std::string_view text);

// A copy made here while a link was down, or while it was dying unnoticed (a write into a dead
// connection completes all the same), would never reach that peer: the next copy only replaces
// it. So the newest local copy is kept (one, not a queue) while it is what our clipboard holds,
// and a peer that subscribes again gets it first unless it has it already, or holds a newer copy
// of its own (the later time wins; in the same second the larger peer id); a copy that came from
// a peer is never kept, so nothing is echoed. Only a peer that had a stream from us earlier in
// this run and that says what it has seen is offered the copy: a first link gets what is copied
// from then on, as before.
class LatestCopy {
 public:
  explicit LatestCopy(std::size_t max_peers) : max_peers_(max_peers) {}

  // A copy made on this computer.
  void Published(std::shared_ptr<const CBSnapshotData> snapshot);
  // `peer`'s event arrived; `placed`: its content is now our clipboard's.
  void Received(std::uint64_t peer, EventStamp stamp, bool placed);

  // For our subscription to `peer`: what we have seen, or nullopt on the first subscription to it
  // in this run. Marks the peer as subscribed to.
  std::optional<SeenByPeer> SeenForSubscription(std::uint64_t peer);

  // A subscription from `peer` has started, with what it said it has seen: the copy to write to
  // it first, or nullptr.
  std::shared_ptr<const CBSnapshotData> StreamStarted(std::uint64_t peer, std::uint64_t self_id,
                                                      const std::optional<SeenByPeer>& seen);

 private:
  template <typename Map>
  void MakeRoom(Map& map, std::uint64_t peer) const {
    if (!map.contains(peer) && map.size() >= max_peers_) map.erase(map.begin());
  }

  const std::size_t max_peers_;
  std::mutex mutex_;
  std::shared_ptr<const CBSnapshotData> own_;  // the newest local copy, while ours is current
  std::uint64_t own_number_ = 0;               // its number in the count below
  std::uint64_t published_ = 0;                // local copies counted in this run
  std::optional<std::int64_t> content_time_;
  std::unordered_map<std::uint64_t, EventStamp> last_from_;
  std::unordered_set<std::uint64_t> subscribed_to_;
  // Per subscriber: copies up to this number were offered to it (written on its stream, or
  // copied before its stream began).
  std::unordered_map<std::uint64_t, std::uint64_t> offered_up_to_;
};

}  // namespace zelko
