// The code pages of the Windows build against the system's own conversions: the page HTML and
// RTF cross in is the system's ANSI code page, and pages beyond the single-byte ones (which
// tests/sync checks in both builds) convert too. ctest runs these cases twice: in the build's
// Wine prefix, and under a Russian locale, where Wine's ANSI code page is 1251
// (cyrillic_code_page_test.sh, which names the page it expects in ZELKO_EXPECT_ANSI_CODE_PAGE).

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/code_pages.h"
#include "sync/markup_code_page.h"

namespace zelko {
namespace {

TEST(CodePagesWin32, MarkupCrossesInTheSystemsAnsiCodePage) {
  if (const char* expected = std::getenv("ZELKO_EXPECT_ANSI_CODE_PAGE")) {
    ASSERT_EQ(::GetACP(), std::stoul(expected));
  }
  EXPECT_EQ(SystemMarkupCodePage(), ::GetACP());
  const std::uint32_t page = ChooseMarkupCodePage(0);
  EXPECT_EQ(page, ::GetACP());

  // What a Windows peer with that page sends for the UTF-8 bytes of "é" (C3 A9).
  const struct {
    std::uint32_t page;
    const char* wire;
  } rows[] = {
      {1252, "<b>caf\xC3\x83\xC2\xA9</b>"},  // Ã©
      {1251, "<b>caf\xD0\x93\xC2\xA9</b>"},  // Г©
  };
  const std::string markup = "<b>caf\xC3\xA9</b>";
  const std::string wire = MarkupToWire(markup, page);
  for (const auto& row : rows) {
    if (row.page == page) {
      EXPECT_EQ(wire, row.wire);
    }
  }
  EXPECT_EQ(MarkupFromWire(wire, page), markup);
}

TEST(CodePagesWin32, PagesBeyondTheSingleByteOnes) {
  // "The current page" of some kind and the symbol page are no pages of their own.
  for (std::uint32_t page : {0u, 1u, 2u, 3u, 42u, 0x10000u}) {
    EXPECT_FALSE(CanConvertCodePage(page)) << page;
    EXPECT_EQ(CodePageToUtf8(page, "x"), std::nullopt) << page;
  }

  // Japanese: the two bytes of a UTF-8 "é" are two half-width katakana there, which come back
  // as those bytes; "é" itself is not in the page and becomes '?', not a best-fit "e".
  ASSERT_TRUE(CanConvertCodePage(932));
  EXPECT_EQ(CodePageToUtf8(932, "\xC3\xA9"), "\xEF\xBE\x83\xEF\xBD\xA9");
  EXPECT_EQ(Utf8ToCodePage(932, "\xEF\xBE\x83\xEF\xBD\xA9"), "\xC3\xA9");
  EXPECT_EQ(Utf8ToCodePage(932, "\xE3\x81\x82"), "\x82\xA0");  // あ, two bytes
  EXPECT_EQ(Utf8ToCodePage(932, "\xC3\xA9"), "?");
  EXPECT_EQ(Utf8ToCodePage(932, "a\xF0\x9F\x98\x80z"), "a?z");  // one '?', not one per half

  // UTF-8, the ANSI code page of systems set to use it, takes neither the no-best-fit flag nor
  // a default character; it converts all the same.
  EXPECT_EQ(CodePageToUtf8(CP_UTF8, "caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(Utf8ToCodePage(CP_UTF8, "caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(Utf8ToCodePage(CP_UTF8, "a\xE9z"), "a?z");
  EXPECT_EQ(Utf8ToCodePage(CP_UTF8, "\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace zelko
