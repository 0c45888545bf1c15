#include "common/masked_text.h"

#include <gtest/gtest.h>

using namespace zelko;

TEST(MaskedText, RoundTripsUpToTheLastUnitItsBlockHolds) {
  constexpr auto wide = MaskText<8>(L"ab\u00e9", 7);  // three units and the ending zero
  EXPECT_EQ(UnmaskText(wide), L"ab\u00e9");
  constexpr auto wide_empty = MaskText<4>(L"", 7);
  EXPECT_EQ(UnmaskText(wide_empty), L"");
  constexpr auto narrow = MaskBytes<16>("zk.v1-fifteen!!", 11);  // 15 bytes and the zero
  EXPECT_EQ(UnmaskBytes(narrow), "zk.v1-fifteen!!");
  constexpr auto narrow_short = MaskBytes<16>("a", 11);
  EXPECT_EQ(UnmaskBytes(narrow_short), "a");
  // Neither block alone is the text.
  EXPECT_NE(wide.masked[0], 'a');
  EXPECT_NE(wide.pad[0], 'a');
  EXPECT_NE(narrow.masked[0], 'z');
  EXPECT_NE(narrow.pad[0], 'z');
}
