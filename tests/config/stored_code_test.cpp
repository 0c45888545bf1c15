/*
 * Covers the stored form of a PIN: Base64 cipher text, a dot, and the SHA-1 of the PIN in hex. The
 * key depends on the computer's name, and the digest shows whether decoding gave the right PIN
 * back. Values from another computer and malformed ones both read as empty.
 */
#include "config/stored_code.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/crypto.h"
#include "common/text.h"

using namespace zelko;

TEST(StoredCode, RoundTripsOnTheSameComputer) {
  for (std::string pin : {"1", "1234", "p\xC3\xA4ss-16-chars!!", "0000000000000000"}) {
    std::string stored = EncodeStoredCode(pin, "desk");
    EXPECT_EQ(DecodeStoredCode(stored, "desk"), pin);
    // A PIN of one character can turn up in the stored text by chance, so it is left out of this
    // check.
    if (pin.size() > 3) {
      EXPECT_EQ(stored.find(pin), std::string::npos) << "stored in the clear";
    }
    // Base64 has no dot in its alphabet, so the first dot is the separator.
    EXPECT_EQ(stored.substr(stored.find('.') + 1), BytesToHex(Sha1(pin)));
  }
}

TEST(StoredCode, HasTheDocumentedForm) {
  // base64 of the cipher text (same length as the PIN), ".", 40 lower-case hex digits.
  std::string stored = EncodeStoredCode("1234", "");
  ASSERT_EQ(std::count(stored.begin(), stored.end(), '.'), 1);
  EXPECT_EQ(Base64DecodeLenient(stored.substr(0, stored.find('.'))).size(), 4u);
  // The SHA-1 of "1234"; the computer's name has no part in it.
  EXPECT_EQ(stored.substr(stored.find('.') + 1), "7110eda4d09e062aa5e4a390b0a572ac0d2c0220");
  EXPECT_EQ(DecodeStoredCode(stored, ""), "1234");  // the suffix keeps the key non-empty
}

TEST(StoredCode, ValuesStoredByEarlierBuildsStillDecode) {
  // The key's suffix never changes: a PIN stored before an update must read the same after it.
  const std::string stored = "nEiAsA==.7110eda4d09e062aa5e4a390b0a572ac0d2c0220";
  // Comparing whole strings works because encoding adds nothing random: the same PIN and name give
  // the same text.
  EXPECT_EQ(EncodeStoredCode("1234", "desk"), stored);
  EXPECT_EQ(DecodeStoredCode(stored, "desk"), "1234");
}

TEST(StoredCode, ValueFromAnotherComputerDecodesToEmpty) {
  EXPECT_EQ(DecodeStoredCode(EncodeStoredCode("1234", "desk"), "laptop"), "");
}

TEST(StoredCode, MalformedValuesDecodeToEmpty) {
  std::string good = EncodeStoredCode("1234", "pc");
  std::string cipher = good.substr(0, good.find('.'));
  std::string digest = good.substr(good.find('.') + 1);
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(DecodeStoredCode(cipher + "." + upper, "pc"), "1234") << "upper-case digits accepted";
  // Each case spoils one thing in a value that decodes, so a failure points at a single rule. The
  // last has the right shape and fails by its digest alone.
  struct Case {
    const char* what;
    std::string value;
  } cases[] = {
      {"no dot", cipher + digest},
      {"two dots", cipher + "." + digest + "."},
      {"39 digits", cipher + "." + digest.substr(0, 39)},
      {"41 digits", cipher + "." + digest + "0"},
      {"non-hex digit", cipher + "." + digest.substr(0, 39) + "g"},
      {"empty cipher", "." + digest},
      {"wrong digest", cipher + "." + std::string(40, '0')},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeStoredCode(c.value, "pc"), "") << c.what;
}
