#include <gtest/gtest.h>

#include <string>

#include "common/code_page.h"
#include "common/text.h"

using namespace zelko;

namespace {

struct Utf8Case {
  const char* name;
  std::string input;
  std::string sanitized;  // equal to input when the input is valid
};

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

TEST(Utf8, ValidityAndSanitisingTable) {
  const std::string r = kReplacement;
  const Utf8Case cases[] = {
      {"empty", "", ""},
      {"ascii with NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two, three and four bytes", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"Latin-1 file name", "caf\xE9.txt", "caf" + r + ".txt"},
      {"stray continuation byte", "a\x80z", "a" + r + "z"},
      {"byte never used in UTF-8", "\xFF", r},
      {"truncated at the end", "ok\xE2\x9C", "ok" + r + r},
      {"overlong NUL", "\xC0\x80", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"good after bad", "\xE9\xC3\xA9", r + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.input), c.input == c.sanitized) << c.name;
    std::string out = SanitizeUtf8(c.input);
    EXPECT_EQ(out, c.sanitized) << c.name;
    EXPECT_TRUE(IsValidUtf8(out)) << c.name;
  }
}

TEST(Cp1252, EveryByteRoundTripsAndTheUndefinedOnesBecomeC1Controls) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string utf8 = Cp1252ToUtf8(all);
  EXPECT_TRUE(IsValidUtf8(utf8));
  EXPECT_EQ(Utf8ToCp1252(utf8), all);

  const struct {
    unsigned char byte;
    std::string utf8;
  } table[] = {
      {0x41, "A"},        {0x80, "\xE2\x82\xAC"},  // €
      {0x81, "\xC2\x81"},  // undefined in 1252: U+0081, as MultiByteToWideChar gives
      {0x8D, "\xC2\x8D"}, {0x8F, "\xC2\x8F"},     {0x90, "\xC2\x90"},
      {0x9D, "\xC2\x9D"}, {0x9C, "\xC5\x93"},  // œ
      {0x9F, "\xC5\xB8"},                      // Ÿ
      {0xA0, "\xC2\xA0"}, {0xE9, "\xC3\xA9"},  // é
      {0xFF, "\xC3\xBF"},
  };
  for (const auto& row : table) {
    std::string byte(1, static_cast<char>(row.byte));
    EXPECT_EQ(Cp1252ToUtf8(byte), row.utf8) << int(row.byte);
    EXPECT_EQ(Utf8ToCp1252(row.utf8), byte) << int(row.byte);
  }
}

TEST(Cp1252, CharactersOutside1252AndBrokenUtf8BecomeQuestionMarks) {
  EXPECT_EQ(Utf8ToCp1252("caf\xC3\xA9 \xE2\x9C\x93"), "caf\xE9 ?");  // ✓ is not in 1252
  EXPECT_EQ(Utf8ToCp1252("\xC4\x80"), "?");                          // Ā
  EXPECT_EQ(Utf8ToCp1252("\xC2\x80"), "?");  // U+0080: 0x80 is the euro sign in 1252
  EXPECT_EQ(Utf8ToCp1252("\xF0\x9F\x98\x80"), "?");
  EXPECT_EQ(Utf8ToCp1252("a\xE9z"), "a?z");
  EXPECT_EQ(Utf8ToCp1252("a\xE2\x9Cz"), "a??z");
}

TEST(Cp1252, Utf8MarkupCrossesInTheFormAWindowsPeerUses) {
  // "HTML Format" holds UTF-8; a Windows peer reads those bytes in 1252.
  const std::string markup = "<b>caf\xC3\xA9 \xE2\x9C\x93</b>";  // café ✓
  const std::string wire = Cp1252ToUtf8(markup);
  // é = C3 A9 -> "Ã©"; ✓ = E2 9C 93 -> "âœ“"
  EXPECT_EQ(wire, "<b>caf\xC3\x83\xC2\xA9 \xC3\xA2\xC5\x93\xE2\x80\x9C</b>");
  EXPECT_EQ(Utf8ToCp1252(wire), markup);
}
