#include "sync/pin_token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/crypto.h"
#include "common/text.h"

namespace zelko {
namespace {

std::string Digest(const std::string& salt, const std::string& pin) {
  return BytesToHex(Sha1(salt + "." + pin));
}

TEST(PinToken, SaltLengthsAlphabetAndRoundTrip) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  struct Bounds {
    unsigned shortest, bound;
  };
  for (auto [shortest, bound] : {Bounds{4, 8}, Bounds{10, 16}}) {
    std::set<std::size_t> lengths;
    std::set<std::string> tokens;
    for (int i = 0; i < 400; ++i) {
      const std::string token = MakePinToken("4711", shortest, bound);
      const auto dot = token.find('.');
      ASSERT_NE(dot, std::string::npos);
      const std::string salt = token.substr(0, dot);
      lengths.insert(salt.size());
      EXPECT_EQ(salt.find_first_not_of(alphabet), std::string::npos) << token;
      EXPECT_EQ(token.substr(dot + 1), Digest(salt, "4711"));
      EXPECT_TRUE(VerifyPinToken("4711", token));
      EXPECT_FALSE(VerifyPinToken("4712", token));
      tokens.insert(token);
    }
    EXPECT_EQ(*lengths.begin(), shortest);
    EXPECT_EQ(*lengths.rbegin(), bound - 1);
    EXPECT_GT(tokens.size(), 390u) << "tokens must not repeat";
  }
}

TEST(PinToken, EmptyPinStillProducesAndAcceptsTokens) {
  EXPECT_TRUE(VerifyPinToken("", MakePinToken("", 4, 8)));
  EXPECT_FALSE(VerifyPinToken("x", MakePinToken("", 4, 8)));
}

TEST(PinToken, VerifyRefusesMalformedTokens) {
  const std::string pin = "secret";
  const std::string good_hex = Digest("abcd", pin);
  std::string upper_hex = good_hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string token;
    bool accepted;
  };
  const Case cases[] = {
      {"abcd." + good_hex, true},
      {"abcd." + upper_hex, true},
      {"abcd" + good_hex, false},                       // no "."
      {"." + Digest("", pin), false},                   // empty salt
      {"ab.cd." + Digest("ab.cd", pin), false},         // salt with ".": three pieces
      {"abcd." + good_hex.substr(0, 39), false},        // 39 digits
      {"abcd." + good_hex + "0", false},                // 41 digits
      {"abcd." + good_hex.substr(0, 39) + "g", false},  // not a hex digit
      {"abcd." + good_hex + ".", false},                // trailing "."
      {"abce." + good_hex, false},                      // digest of another salt
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyPinToken(pin, c.token), c.accepted) << c.token;
}

}  // namespace
}  // namespace zelko
