/*
 * Checks how a typed list of peers becomes host and port entries, how it is bounded, and how
 * ConfigManager stores it. The text is split at commas, trimmed and freed of repeats; the tidied
 * list is what gets compared, so a different spelling of the same peers is no change.
 */
#include "config/peer_addresses.h"

#include <gtest/gtest.h>

#include "config/config_manager.h"
#include "config/memory_settings.h"

using namespace zelko;
using zelko::testing::MemorySettings;

namespace {

// Flattens the entries to "host|port;" so that one string comparison covers hosts, ports and
// order.
std::string Describe(const std::vector<PeerAddress>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.host + "|" + std::to_string(e.port) + ";";
  return out;
}

}  // namespace

TEST(PeerAddresses, ParsesTrimsAndDropsRepeats) {
  struct Case {
    const char* text;
    const char* parsed;
  };
  const Case cases[] = {
      {"", ""},
      {" , ,, ", ""},
      {" 10.0.0.2 ,\tpc-b.lan ", "10.0.0.2|59966;pc-b.lan|59966;"},
      {"pc.lan, PC.LAN, pc.lan:59966, pc.lan:7000", "pc.lan|59966;pc.lan|7000;"},
      {"a:1, b:65535, c:0, d:65536, e:x, f:", "a|1;b|65535;c|0;d|0;e|0;f|0;"},
      // No IPv6 text: it is one host that will not resolve.
      {"fe80::1", "fe80::1|59966;"},
      {":7000", ""},
  };
  for (const auto& c : cases) {
    // Entries without a port get 59966, so "pc.lan", "PC.LAN" and "pc.lan:59966" fall together
    // while port 7000 stays apart. A port that is missing after the colon, not a number or outside
    // 1 to 65535 becomes 0, and the entry is kept.
    EXPECT_EQ(Describe(ParsePeerAddresses(c.text, 59966)), c.parsed) << c.text;
  }
  EXPECT_EQ(JoinPeerAddresses(ParsePeerAddresses(" a ,b:7,, a", 1)), "a, b:7");
}

TEST(PeerAddresses, BoundsCountAndLength) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "h" + std::to_string(i) + ",";
  auto entries = ParsePeerAddresses(many, 1);
  ASSERT_EQ(entries.size(), kMaxPeerAddresses);
  // Of h0 to h39 the first 32 are kept, so the last one is h31.
  EXPECT_EQ(entries.back().host, "h31");

  const std::string longest(kMaxPeerHostBytes, 'a');
  const std::string too_long(kMaxPeerHostBytes + 1, 'b');
  // A host one byte over the limit is dropped whole, not cut, and the ":9" does not count towards
  // the length.
  entries = ParsePeerAddresses(too_long + "," + longest + ":9", 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].host, longest);
  EXPECT_EQ(entries[0].port, 9);
}

TEST(PeerAddresses, ConfigStoresTidiedListAndTellsOnlyOfChanges) {
  MemorySettings store;
  store.values["peers"] = std::string(" x.lan ,, x.lan, 10.0.0.3 ");
  ConfigManager config(store, "pc");
  config.Initialize();
  EXPECT_TRUE(config.IsFirstRun()) << "the optional list does not count as a setting made";
  EXPECT_EQ(config.GetPeerAddresses(), "x.lan, 10.0.0.3");

  int changes = 0;
  config.PeersChanged.Connect([&] { ++changes; });
  config.SetPeerAddresses("x.lan,10.0.0.3");  // same list, other spelling
  EXPECT_EQ(changes, 0);
  config.SetPeerAddresses("10.0.0.4");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(std::get<std::string>(store.values.at("peers")), "10.0.0.4");
  // Blank text is an empty list, which removes the stored value instead of storing an empty
  // string.
  config.SetPeerAddresses("  ");
  EXPECT_EQ(changes, 2);
  EXPECT_FALSE(store.values.contains("peers"));
  EXPECT_EQ(config.GetPeerAddresses(), "");

  store.values["peers"] = std::uint64_t{5};  // not a string: ignored
  ConfigManager other(store, "pc");
  other.Initialize();
  EXPECT_EQ(other.GetPeerAddresses(), "");
}
