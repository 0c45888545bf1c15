#include "sync/latest_copy.h"

#include <gtest/gtest.h>

#include <memory>

// Which peer that links again is offered the copy it missed, and what each side says it has
// seen.

namespace zelko {
namespace {

constexpr std::uint64_t kPeer = 0x10;

std::shared_ptr<const CBSnapshotData> Copy(std::int64_t time, std::int32_t sequence) {
  return std::make_shared<const CBSnapshotData>(
      CBSnapshotData{sequence, time, "", CBTextData{"copied", "", ""}});
}

TEST(LatestCopy, OffersTheMissedCopyOnlyWhenThePeerHasNothingNewer) {
  const struct {
    const char* name;
    bool earlier_stream;      // the peer had a stream from us before the copy
    bool copy_before_stream;  // the copy was made before that stream began
    bool peer_copy_placed;    // our clipboard took a peer's copy since
    std::optional<SeenByPeer> seen;
    std::uint64_t self_id;
    bool offered;
  } cases[] = {
      {"missed, older content there", true, false, false, SeenByPeer{90, EventStamp{80, 1}}, 0x20,
       true},
      {"missed, nothing known there", true, false, false, SeenByPeer{}, 0x20, true},
      {"first stream of the peer in this run", false, false, false, SeenByPeer{}, 0x20, false},
      {"copied before its last stream began", true, true, false, SeenByPeer{}, 0x20, false},
      {"a peer that says nothing (older version)", true, false, false, std::nullopt, 0x20, false},
      {"it has this copy already", true, false, false, SeenByPeer{100, EventStamp{100, 7}}, 0x20,
       false},
      {"a newer copy of its own", true, false, false, SeenByPeer{120, std::nullopt}, 0x20, false},
      {"same second, the larger id is ours", true, false, false, SeenByPeer{100, std::nullopt},
       0x20, true},
      {"same second, the larger id is its", true, false, false, SeenByPeer{100, std::nullopt}, 0x08,
       false},
      {"our clipboard holds a peer's copy now", true, false, true, SeenByPeer{}, 0x20, false},
  };
  for (const auto& c : cases) {
    LatestCopy latest(8);
    if (c.copy_before_stream) latest.Published(Copy(100, 7));
    if (c.earlier_stream) {
      EXPECT_EQ(latest.StreamStarted(kPeer, c.self_id, std::nullopt), nullptr);
    }
    if (!c.copy_before_stream) latest.Published(Copy(100, 7));
    if (c.peer_copy_placed) latest.Received(0x30, EventStamp{101, 3}, true);
    const auto offered = latest.StreamStarted(kPeer, c.self_id, c.seen);
    EXPECT_EQ(offered != nullptr, c.offered) << c.name;
    if (offered) {
      EXPECT_EQ(std::get<CBTextData>(offered->content).text, "copied") << c.name;
    }
  }
}

// A write can be lost with the stream it went on: the copy is offered on every later
// subscription until the peer says it has it; a newer copy replaces it.
TEST(LatestCopy, AnOfferedCopyIsOfferedAgainUntilThePeerHasIt) {
  LatestCopy latest(8);
  latest.StreamStarted(kPeer, 0x20, std::nullopt);
  latest.Published(Copy(100, 7));
  EXPECT_NE(latest.StreamStarted(kPeer, 0x20, SeenByPeer{}), nullptr);
  EXPECT_NE(latest.StreamStarted(kPeer, 0x20, SeenByPeer{}), nullptr);
  EXPECT_EQ(latest.StreamStarted(kPeer, 0x20, SeenByPeer{100, EventStamp{100, 7}}), nullptr);
  // Written on that stream like any change: offered again only if it missed that one too.
  latest.Published(Copy(105, 8));
  const auto newer = latest.StreamStarted(kPeer, 0x20, SeenByPeer{100, EventStamp{100, 7}});
  ASSERT_NE(newer, nullptr);
  EXPECT_EQ(newer->sequence, 8);
}

TEST(LatestCopy, SaysWhatItHasSeenOnlyWhenLinkingAgain) {
  LatestCopy latest(8);
  EXPECT_EQ(latest.SeenForSubscription(kPeer), std::nullopt) << "a first link says nothing";
  EXPECT_EQ(latest.SeenForSubscription(kPeer), SeenByPeer{});
  latest.Published(Copy(50, 1));
  latest.Received(kPeer, EventStamp{60, 4}, false);  // not placed: our copy is still current
  EXPECT_EQ(latest.SeenForSubscription(kPeer), (SeenByPeer{50, EventStamp{60, 4}}));
  latest.Received(kPeer, EventStamp{70, 5}, true);
  EXPECT_EQ(latest.SeenForSubscription(kPeer), (SeenByPeer{70, EventStamp{70, 5}}));
  EXPECT_EQ(latest.SeenForSubscription(0x99), std::nullopt);
}

TEST(SeenMetadata, RoundTripsAndRefusesAnythingElse) {
  for (const SeenByPeer& seen : {SeenByPeer{}, SeenByPeer{1700000000, std::nullopt},
                                 SeenByPeer{std::nullopt, EventStamp{5, -3}},
                                 SeenByPeer{-1, EventStamp{9223372036854775807, 2147483647}}}) {
    EXPECT_EQ(ParseSeen(FormatSeen(seen)), seen) << FormatSeen(seen);
  }
  EXPECT_EQ(FormatSeen(SeenByPeer{12, EventStamp{13, 4}}), "c=12;f=13:4");
  for (const char* bad :
       {"c=", "c=1x", "f=1", "f=1:", "f=:2", "x=1", "c=1;c=2", "c=1;", ";", "f=1:99999999999",
        "c=99999999999999999999",
        "c=1;f=2:3;aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_EQ(ParseSeen(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zelko
