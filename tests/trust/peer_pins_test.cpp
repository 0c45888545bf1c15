/*
 * Tests the table that ties a peer's id to its key fingerprint and keeps it in the settings under
 * a tag made from the PIN. A table is used by calling Load with the PIN first and then Pin, Find
 * and PeerOf. A restart is played by building a second PeerPins on the same MemorySettings.
 */
#include "trust/peer_pins.h"

#include <gtest/gtest.h>

#include "config/memory_settings.h"

namespace zelko::testing {
namespace {

Fingerprint Print(std::uint8_t fill) {
  Fingerprint print{};
  print.fill(fill);
  return print;
}

// Looks into the settings directly, past PeerPins; a missing value and an empty one both read as
// empty.
std::string Stored(MemorySettings& settings) {
  auto it = settings.values.find(kPinsValueName);
  return it == settings.values.end() ? std::string{} : std::get<std::string>(it->second);
}

TEST(PeerPins, SurviveARestartWithTheSamePinAndAreDroppedWithAnother) {
  MemorySettings settings;
  {
    PeerPins pins(settings);
    pins.Load("2468");
    pins.Pin(0xabc, Print(1));
    pins.Pin(0xdef, Print(2));
  }
  PeerPins again(settings);
  again.Load("2468");
  EXPECT_EQ(again.Find(0xabc), Print(1));
  EXPECT_EQ(again.PeerOf(Print(2)), 0xdefu);
  EXPECT_FALSE(again.Find(0x123));

  // The PIN was changed while the program was not running.
  PeerPins other(settings);
  other.Load("1357");
  EXPECT_EQ(other.size(), 0u);
  EXPECT_TRUE(Stored(settings).empty()) << "dropped from the store too";

  // `again` still holds the pins it loaded earlier, so this checks that Reset also clears them
  // from memory.
  again.Reset("1357");
  EXPECT_FALSE(again.Find(0xabc));
}

TEST(PeerPins, APeerHasOneKeyAndAKeyNamesOnePeer) {
  MemorySettings settings;
  PeerPins pins(settings);
  pins.Load("2468");
  pins.Pin(1, Print(1));
  pins.Pin(1, Print(2));  // the peer was reinstalled under the same id
  EXPECT_EQ(pins.Find(1), Print(2));
  pins.Pin(7, Print(2));  // ... or the same key comes back under a new id
  EXPECT_FALSE(pins.Find(1));
  EXPECT_EQ(pins.PeerOf(Print(2)), 7u);
  EXPECT_EQ(pins.size(), 1u);
}

TEST(PeerPins, AFullTableForgetsThePeerPinnedLongestAgoAlsoAfterAReload) {
  MemorySettings settings;
  {
    PeerPins pins(settings);
    pins.Load("2468");
    // Ids fall from 1000 while the order of pinning rises, so forgetting the lowest id would not
    // pass for forgetting the oldest. The fills must differ, as a repeated key would move to the
    // new peer and leave the table short.
    for (std::uint64_t peer = 0; peer < kMaxPinnedPeers; ++peer) {
      pins.Pin(1000 - peer, Print(static_cast<std::uint8_t>(peer)));
    }
  }
  PeerPins pins(settings);
  pins.Load("2468");
  ASSERT_EQ(pins.size(), kMaxPinnedPeers);
  // One differing byte makes this key unlike the uniform ones above, so pinning it needs a free
  // place and does not just rename a peer.
  Fingerprint fresh = Print(0);
  fresh[0] = 0xff;
  pins.Pin(1, fresh);
  EXPECT_EQ(pins.size(), kMaxPinnedPeers);
  EXPECT_FALSE(pins.Find(1000)) << "pinned first";
  EXPECT_TRUE(pins.Find(999));
  EXPECT_EQ(pins.Find(1), fresh);
}

TEST(PeerPins, DamagedEntriesAreSkipped) {
  MemorySettings settings;
  const std::string tag = PinsTag("2468");
  const std::string good = std::string(64, 'a');
  // The tag has to match the PIN, or the whole list would be dropped. Then come an id that is no
  // number, a fingerprint of 62 digits, an empty id, an id of 17 digits where 64 bits take at most
  // 16 in hex, and an entry with no equals sign; the last one is good.
  settings.values[kPinsValueName] =
      ConfigValue{tag + ";zz=" + good + ",12=" + good.substr(2) + ",=" + good +
                  ",12345678901234567=" + good + ",nothing,5=" + good};
  PeerPins pins(settings);
  pins.Load("2468");
  EXPECT_EQ(pins.size(), 1u);
  EXPECT_TRUE(pins.Find(5));
}

}  // namespace
}  // namespace zelko::testing
