/*
 * Exercises MakePinToken and VerifyPinToken against a digest computed here. A token is a salt, a
 * dot and the hex SHA-1 of salt, dot and PIN. The first test draws many random tokens and
 * recomputes each digest; the second gives VerifyPinToken tokens built by hand.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "common/crypto.h"
#include "common/text.h"
#include "discovery/pin_token.h"

namespace zelko {
namespace {

// Puts no limits on the salt, so a test can pair a malformed salt with a digest that is correct
// for it.
std::string TokenWithSalt(const std::string& salt, const std::string& pin) {
  return salt + "." + BytesToHex(Sha1(salt + "." + pin));
}

TEST(PinToken, SaltLengthsAlphabetAndRoundTrip) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  struct Bounds {
    unsigned shortest, bound;
  };
  // The bound is exclusive: {4, 8} gives salts of 4 to 7 characters.
  for (auto [shortest, bound] : {Bounds{4, 8}, Bounds{10, 16}}) {
    std::set<std::size_t> lengths;
    std::set<std::string> tokens;
    // Enough draws for both the shortest and the longest salt to turn up, which the checks after
    // the loop rely on.
    for (int i = 0; i < 400; ++i) {
      const std::string token = MakePinToken("4711", shortest, bound);
      const auto dot = token.find('.');
      ASSERT_NE(dot, std::string::npos);
      const std::string salt = token.substr(0, dot);
      lengths.insert(salt.size());
      EXPECT_EQ(salt.find_first_not_of(alphabet), std::string::npos) << token;
      EXPECT_EQ(token.substr(dot + 1), BytesToHex(Sha1(salt + "." + std::string("4711"))));
      EXPECT_TRUE(VerifyPinToken("4711", token));
      EXPECT_FALSE(VerifyPinToken("4712", token));
      tokens.insert(token);
    }
    EXPECT_EQ(*lengths.begin(), shortest);
    EXPECT_EQ(*lengths.rbegin(), bound - 1);
    // Up to 9 repeats in 400 pass.
    EXPECT_GT(tokens.size(), 390u) << "tokens must not repeat";
  }
}

TEST(PinToken, VerifyTable) {
  const std::string good = TokenWithSalt("abcDEF0123", "1234");
  std::string upper = good;
  // Starts after the dot: a change to the salt would change the hashed text too.
  for (std::size_t i = upper.find('.') + 1; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    const char* name;
    std::string pin;
    std::string token;
    bool accepted;
  };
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

}  // namespace
}  // namespace zelko
