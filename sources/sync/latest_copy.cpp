/*
 * Decides whether a peer whose stream starts again should be sent the newest local copy. Published
 * takes in local copies and Received those from peers; SeenForSubscription reports what has
 * arrived here, and StreamStarted weighs such a report against the copy held. FormatSeen and
 * ParseSeen turn the report into text and back. One mutex guards the shared state.
 */
#include "sync/latest_copy.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace zelko {

namespace {

constexpr std::size_t kMaxSeenBytes = 64;

template <typename Int>
bool ParseInt(std::string_view text, Int& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, out);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12; the end check
  // rejects it.
  return error == std::errc() && ptr == end;
}

}  // namespace

std::string FormatSeen(const SeenByPeer& seen) {
  std::string out;
  if (seen.content_time) out = fmt::format("c={}", *seen.content_time);
  if (seen.last_from_you) {
    if (!out.empty()) out += ';';
    out += fmt::format("f={}:{}", seen.last_from_you->time, seen.last_from_you->sequence);
  }
  return out;
}

// Fields may come in either order, each at most once: "c=5;f=4:2" is valid, while a repeated or
// unknown field or a trailing semicolon rejects the whole text. Empty text gives a report with
// nothing set, not nullopt.
std::optional<SeenByPeer> ParseSeen(std::string_view text) {
  if (text.size() > kMaxSeenBytes) return std::nullopt;
  SeenByPeer seen;
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    std::string_view part = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && text.empty()) return std::nullopt;
    if (part.starts_with("c=") && !seen.content_time) {
      std::int64_t time = 0;
      if (!ParseInt(part.substr(2), time)) return std::nullopt;
      seen.content_time = time;
    } else if (part.starts_with("f=") && !seen.last_from_you) {
      part.remove_prefix(2);
      const std::size_t colon = part.find(':');
      EventStamp stamp;
      if (colon == std::string_view::npos || !ParseInt(part.substr(0, colon), stamp.time) ||
          !ParseInt(part.substr(colon + 1), stamp.sequence)) {
        return std::nullopt;
      }
      seen.last_from_you = stamp;
    } else {
      return std::nullopt;
    }
  }
  return seen;
}

void LatestCopy::Published(std::shared_ptr<const CBSnapshotData> snapshot) {
  if (!snapshot) return;
  std::shared_ptr<const CBSnapshotData> dropped;  // freed after the lock
  std::lock_guard lock(mutex_);
  content_time_ = snapshot->time;
  dropped = std::exchange(own_, std::move(snapshot));
  own_number_ = ++published_;
}

// The stamp is kept even when the copy was not placed, but only a placed copy supersedes the local
// one, which is then no longer offered.
void LatestCopy::Received(std::uint64_t peer, EventStamp stamp, bool placed) {
  std::shared_ptr<const CBSnapshotData> dropped;  // freed after the lock
  std::lock_guard lock(mutex_);
  MakeRoom(last_from_, peer);
  last_from_[peer] = stamp;
  if (!placed) return;
  dropped = std::move(own_);
  content_time_ = stamp.time;
}

std::optional<SeenByPeer> LatestCopy::SeenForSubscription(std::uint64_t peer) {
  std::lock_guard lock(mutex_);
  // The first subscription to a peer carries no report, and StreamStarted sends nothing without
  // one.
  if (!subscribed_to_.contains(peer)) {
    MakeRoom(subscribed_to_, peer);
    subscribed_to_.insert(peer);
    return std::nullopt;
  }
  SeenByPeer seen;
  seen.content_time = content_time_;
  if (auto it = last_from_.find(peer); it != last_from_.end()) seen.last_from_you = it->second;
  return seen;
}

std::shared_ptr<const CBSnapshotData> LatestCopy::StreamStarted(
    std::uint64_t peer, std::uint64_t self_id, const std::optional<SeenByPeer>& seen) {
  std::lock_guard lock(mutex_);
  auto offered = offered_up_to_.find(peer);
  const bool had_stream = offered != offered_up_to_.end();
  bool send = had_stream && seen && own_ && own_number_ > offered->second;
  if (send && seen->last_from_you) {
    send = *seen->last_from_you != EventStamp{own_->time, own_->sequence};
  }
  if (send && seen->content_time) {
    const std::int64_t theirs = *seen->content_time;
    // On equal times the higher id wins, so of peers 7 and 9 only 9 sends and the two do not swap
    // copies.
    send = own_->time > theirs || (own_->time == theirs && self_id > peer);
  }
  // A copy written now may still be lost with this stream: the next one offers it again.
  const std::uint64_t mark = send ? own_number_ - 1 : published_;
  if (!had_stream) MakeRoom(offered_up_to_, peer);
  // With copy 3 the newest, sending it stores 2, so it still counts as new next time; otherwise 3
  // is stored and only copy 4 or later qualifies.
  offered_up_to_[peer] = mark;
  return send ? own_ : nullptr;
}

}  // namespace zelko
