/*
 * Checks, by expected value, how a gRPC peer string is cut down to a bare address, how link
 * settings and clipboard kinds combine into wire capability bits, and how a peer id is hashed.
 */
#include "sync/self_description.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "sync/cb_sync_peer_server_impl.h"

namespace zelko {
namespace {

TEST(PeerAddress, FromPeerStrings) {
  EXPECT_EQ(PeerAddressFromPeerString("ipv4:192.168.1.20:50412"), "192.168.1.20");
  EXPECT_EQ(PeerAddressFromPeerString("ipv6:%5Bfe80::1%5D:50412"), "[fe80::1]");
  EXPECT_EQ(PeerAddressFromPeerString("ipv4:1.2.3.4%zz:1"), "1.2.3.4%zz");
  EXPECT_EQ(PeerAddressFromPeerString("unix:/tmp/sock"), "");
  EXPECT_EQ(PeerAddressFromPeerString("x%"), "");
}

TEST(SelfDescription, AdvertisedCapabilitiesSwapFilesAndAudio) {
  struct Case {
    std::uint32_t link, clipboard, wire;
  };
  // Bits 4 and 8 trade places between link and wire, and the clipboard mask already uses wire
  // numbering: link 4 becomes 8, which clipboard 4 masks to 0.
  const Case cases[] = {
      {1, 15, 1},       {2, 15, 2},       {4, 15, 8},
      {8, 15, 4},       {0xFFFF, 15, 15}, {0xFFFF, 1 | 8, 1 | 8},
      {16 | 32, 15, 0}, {4, 4, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdvertisedCapabilities(c.link, c.clipboard), c.wire) << c.link << "/" << c.clipboard;
  }
}

TEST(SelfDescription, PeerIdIsFnv1aOverAdaptersThenName) {
  // The explicit length 8 is needed because the first byte is zero.
  EXPECT_EQ(ComputeSelfPeerId({{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}, "PC"),
            Fnv1a64(std::string_view("\x00\x11\x22\x33\x44\x55PC", 8)));
  EXPECT_EQ(ComputeSelfPeerId({}, ""), kFnv1aOffsetBasis);
  EXPECT_NE(ComputeSelfPeerId({}, "alpha"), ComputeSelfPeerId({}, "beta"));
}

}  // namespace
}  // namespace zelko
