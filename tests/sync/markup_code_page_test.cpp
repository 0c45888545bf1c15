// The code pages HTML and RTF cross in, through the system's own conversion: glibc's iconv on
// Linux, MultiByteToWideChar and WideCharToMultiByte in the Windows build (run under Wine). Both
// must give what Windows gives, byte for byte, or a peer's markup comes back changed.

#include "sync/markup_code_page.h"

#include <gtest/gtest.h>

#include "common/code_page.h"
#include "common/text.h"
#include "config/config_manager.h"
#include "platform/code_pages.h"
#include "support/log_capture.h"

namespace zelko {
namespace {

std::string EveryByte() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

TEST(CodePages, EveryByteOfEachPageHasItsOwnCharacterAndComesBack) {
  const std::string all = EveryByte();
  for (std::uint32_t page : kHtmlCodePages) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(CanConvertCodePage(page));
    std::optional<std::string> utf8 = CodePageToUtf8(page, all);
    ASSERT_TRUE(utf8);
    EXPECT_TRUE(IsValidUtf8(*utf8));
    std::size_t characters = 0;
    for (std::size_t i = 0; i < utf8->size(); ++characters) {
      char32_t c = 0;
      i += DecodeUtf8At(*utf8, i, &c);
    }
    EXPECT_EQ(characters, 256u);
    EXPECT_EQ(Utf8ToCodePage(page, *utf8), all);
    EXPECT_EQ(CodePageToUtf8(page, ""), "");
    EXPECT_EQ(Utf8ToCodePage(page, ""), "");
  }
  // The system's 1252 is the core's table, the one older peers use.
  EXPECT_EQ(CodePageToUtf8(kWesternCodePage, all), Cp1252ToUtf8(all));
}

TEST(CodePages, BytesReadAsWindowsReadsThem) {
  const struct {
    std::uint32_t page;
    unsigned char byte;
    const char* utf8;
  } rows[] = {
      {1252, 0x80, "\xE2\x82\xAC"},  // €
      {1252, 0x9F, "\xC5\xB8"},      // Ÿ
      {1252, 0xE9, "\xC3\xA9"},      // é
      // The five bytes 1252 leaves undefined: the C1 control of the same number.
      {1252, 0x81, "\xC2\x81"},
      {1252, 0x8D, "\xC2\x8D"},
      {1252, 0x8F, "\xC2\x8F"},
      {1252, 0x90, "\xC2\x90"},
      {1252, 0x9D, "\xC2\x9D"},
      {1250, 0x8A, "\xC5\xA0"},      // Š
      {1250, 0xA5, "\xC4\x84"},      // Ą
      {1250, 0xE8, "\xC4\x8D"},      // č
      {1250, 0x81, "\xC2\x81"},      // undefined
      {1250, 0x98, "\xC2\x98"},      // undefined
      {1251, 0x80, "\xD0\x82"},      // Ђ
      {1251, 0xB9, "\xE2\x84\x96"},  // №
      {1251, 0xC0, "\xD0\x90"},      // А
      {1251, 0xFF, "\xD1\x8F"},      // я
      {1251, 0x98, "\xC2\x98"},      // the one byte 1251 leaves undefined
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.page << " byte " << int(row.byte));
    const std::string byte(1, static_cast<char>(row.byte));
    EXPECT_EQ(CodePageToUtf8(row.page, byte), row.utf8);
    EXPECT_EQ(Utf8ToCodePage(row.page, row.utf8), byte);
  }
}

TEST(CodePages, WhatAPageCannotHoldBecomesAQuestionMarkNeverALookAlike) {
  const struct {
    std::uint32_t page;
    const char* utf8;
    const char* bytes;
  } rows[] = {
      {1252, "caf\xC3\xA9 \xE2\x9C\x93", "caf\xE9 ?"},  // ✓
      {1252, "\xC4\x80", "?"},                          // Ā: best fit would give "A"
      {1252, "\xEF\xBC\x9C", "?"},      // full-width '<': best fit would give markup
      {1252, "\xC2\x80", "?"},          // U+0080: 0x80 is the euro sign
      {1252, "\xF0\x9F\x98\x80", "?"},  // outside the BMP
      {1251, "caf\xC3\xA9", "caf?"},    // é is not Cyrillic
      {1251, "\xD0\x9F\xD1\x80\xD0\xB8", "\xCF\xF0\xE8"},  // При
      {1250, "\xC3\xB1", "?"},                             // ñ
      {1250, "\xC3\xA9", "\xE9"},                          // é is in 1250 too
      // Bytes that begin no UTF-8 sequence: one '?' each.
      {1252, "a\xE9z", "a?z"},
      {1251, "a\xE2\x9Cz", "a??z"},
      {1250, "\xFF\xC0\x80", "???"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.page << " " << row.bytes);
    EXPECT_EQ(Utf8ToCodePage(row.page, row.utf8), row.bytes);
    EXPECT_EQ(MarkupFromWire(row.utf8, row.page), row.bytes);
  }
}

TEST(MarkupCodePage, AConversionThatFailsReadsTheBytesIn1252) {
  testing::LogCapture log;
  const std::string all = EveryByte();
  constexpr std::uint32_t kNoSuchPage = 59999;
  ASSERT_FALSE(CanConvertCodePage(kNoSuchPage));
  EXPECT_EQ(CodePageToUtf8(kNoSuchPage, all), std::nullopt);
  EXPECT_EQ(MarkupToWire(all, kNoSuchPage), Cp1252ToUtf8(all));
  EXPECT_EQ(MarkupFromWire(Cp1252ToUtf8(all), kNoSuchPage), all);
  EXPECT_LE(log.Count("could not be converted in code page 59999"), 1);  // once per process
  // 1252 never needs the system.
  EXPECT_EQ(MarkupToWire(all, kWesternCodePage), Cp1252ToUtf8(all));
}

TEST(MarkupCodePage, TheSettingWinsWhenThisSystemConvertsItElseTheSystemsOwn) {
  testing::LogCapture log;
  const std::uint32_t system = SystemMarkupCodePage();
  EXPECT_EQ(ChooseMarkupCodePage(0), system);
  EXPECT_EQ(ChooseMarkupCodePage(1251), 1251u);
  EXPECT_EQ(ChooseMarkupCodePage(kWesternCodePage), kWesternCodePage);
  EXPECT_EQ(log.Count("[warning]"), 0);
  EXPECT_EQ(ChooseMarkupCodePage(59999), system);
  EXPECT_EQ(log.Count("[warning] ClipboardSyncManager: code page 59999 cannot be converted"), 1);
}

}  // namespace
}  // namespace zelko
