/*
 * Checks the values by which peers recognise each other: the PIN token, the address taken from a
 * peer string, the advertised capability bits and the peer id. The token table builds its input
 * from Sha1 directly, so VerifyPinToken is also held to the format without MakePinToken's help.
 * The tests share no state.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/crypto.h"
#include "common/text.h"
#include "sync/cb_sync_peer_server_impl.h"
#include "sync/pin_token.h"
#include "sync/self_description.h"

namespace zelko {
namespace {

std::string TokenWithSalt(const std::string& salt, const std::string& pin) {
  return salt + "." + BytesToHex(Sha1(salt + "." + pin));
}

TEST(PinToken, MadeTokensHaveTheSaltBoundsAndVerify) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // The upper bound is exclusive: 10 and 16 give salts of 10 to 15 characters, 4 and 8 give 4 to
    // 7.
    std::string token = MakePinToken("1234", 10, 16);
    auto dot = token.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_GE(dot, 10u);
    EXPECT_LE(dot, 15u);
    EXPECT_EQ(token.size() - dot - 1, 40u);
    for (char c : token.substr(0, dot))
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    EXPECT_TRUE(VerifyPinToken("1234", token));
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u) << "every call must carry a fresh token";
  std::string discovery = MakePinToken("1234", 4, 8);
  EXPECT_GE(discovery.find('.'), 4u);
  EXPECT_LE(discovery.find('.'), 7u);
}

TEST(PinToken, VerifyTable) {
  const std::string good = TokenWithSalt("abcDEF0123", "1234");
  std::string upper = good;
  // Starts past the dot because the salt is hashed as written; changing its case would change the
  // expected digest.
  for (std::size_t i = upper.find('.') + 1; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    const char* name;
    std::string pin;
    std::string token;
    bool accepted;
  };
  // The dotted and empty salts carry a correct digest, so only the check of the token's shape can
  // reject them.
  const Case cases[] = {
      {"good", "1234", good, true},
      {"upper-case digits", "1234", upper, true},
      {"other PIN", "4321", good, false},
      {"salt with a dot", "1234", TokenWithSalt("ab.cdefghij", "1234"), false},
      {"39 digits", "1234", good.substr(0, good.size() - 1), false},
      {"41 digits", "1234", good + "0", false},
      {"empty salt", "1234", TokenWithSalt("", "1234"), false},
      {"no dot", "1234", BytesToHex(Sha1("1234")), false},
      {"non-hex digit", "1234", good.substr(0, good.size() - 1) + "g", false},
      {"empty", "1234", "", false},
      {"empty PIN both sides", "", TokenWithSalt("abcdefghij", ""), true},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyPinToken(c.pin, c.token), c.accepted) << c.name;
  EXPECT_TRUE(VerifyPinToken("", MakePinToken("", 10, 16)));
}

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
  // Link bits 4 and 8 trade places first, then the clipboard mask applies in wire numbering: link
  // 4 becomes 8, and 8 & 4 leaves 0.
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
  // The explicit length 8 (six adapter bytes, two of name) is needed because the first byte is NUL
  // and would end a C string.
  EXPECT_EQ(ComputeSelfPeerId({{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}, "PC"),
            Fnv1a64(std::string_view("\x00\x11\x22\x33\x44\x55PC", 8)));
  EXPECT_EQ(ComputeSelfPeerId({}, ""), kFnv1aOffsetBasis);
  EXPECT_NE(ComputeSelfPeerId({}, "alpha"), ComputeSelfPeerId({}, "beta"));
}

}  // namespace
}  // namespace zelko
