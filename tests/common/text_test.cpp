/*
 * Checks the text helpers against known values and by round trips: hex, UTF-8 and UTF-16, paths,
 * file times, a hash and Base64. Bad input to the hex and UTF conversions shows as an empty
 * result, while the Base64 decoder keeps what it read before the character that stopped it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <type_traits>

#include "common/crypto.h"
#include "common/path_text.h"
#include "common/text.h"
#include "common/time_util.h"

using namespace zelko;

TEST(Hex, RoundTripAndRefusals) {
  std::vector<std::uint8_t> bytes = {0x00, 0xAB, 0x7f};
  EXPECT_EQ(BytesToHex(bytes), "00ab7f");
  EXPECT_EQ(HexToBytes("00AB7f"), bytes);
  for (const char* bad : {"", "0", "abc", "0g", "zz"}) EXPECT_TRUE(HexToBytes(bad).empty()) << bad;
}

TEST(Utf, ConvertsBothWaysWithEmbeddedZeroAndRefusesInvalid) {
  // The explicit length of 8 (1 + 1 + 2 + 4 bytes) keeps the embedded NUL, where a plain literal
  // would end.
  std::string utf8("a\0\xC3\xA9\xF0\x9F\x98\x80", 8);  // a, NUL, é, 😀
  std::u16string utf16 = Utf8ToUtf16(utf8);
  EXPECT_EQ(utf16, (std::u16string{u'a', u'\0', u'\u00e9', 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
  EXPECT_TRUE(Utf8ToUtf16("\xC3").empty());      // truncated
  EXPECT_TRUE(Utf8ToUtf16("\xC0\x80").empty());  // overlong
  EXPECT_TRUE(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))).empty());
}

TEST(PathText, NamesFromDiskConvertWithoutThrowing) {
  const std::string name = "caf\xC3\xA9 \xF0\x9F\x93\x8E";  // "café 📎": a UTF-16 pair on Windows
  EXPECT_EQ(PathToUtf8(PathFromUtf8(name)), name);
  EXPECT_EQ(PathForLog(PathFromUtf8(name)), name);
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
    // NTFS takes names holding a UTF-16 unit that pairs with nothing; path::string() and
    // u8string() throw on them.
    for (const std::wstring& name : {std::wstring{L'a', wchar_t{0xD800}, L'.'},
                                     std::wstring{L'a', wchar_t{0xDC00}, wchar_t{0xD800}, L'.'}}) {
      const std::filesystem::path path(name);
      EXPECT_FALSE(PathToUtf8(path));
      const std::string replaced = PathForLog(path);
      // The unpaired unit becomes U+FFFD, three bytes in UTF-8, so with the leading "a" the first
      // four bytes are fixed. The second name has its low unit before the high one, so those two
      // form no pair either.
      EXPECT_EQ(replaced.substr(0, 4), "a\xEF\xBF\xBD");
      EXPECT_EQ(replaced.back(), '.');
    }
  } else {
    // Bytes that are not UTF-8 stay as the file system has them.
    const std::filesystem::path raw(std::string("b\xFF.txt"));
    EXPECT_EQ(PathToUtf8(raw), "b\xFF.txt");
    EXPECT_EQ(PathForLog(raw), "b\xFF.txt");
  }
}

TEST(FileTime, ConvertsToAndFromUnixSeconds) {
  // File times count 100 ns steps from 1601, and this many of them lead up to the start of 1970.
  EXPECT_EQ(FileTimeToUnixSeconds(116444736000000000LL), 0);
  EXPECT_EQ(FileTimeToUnixSeconds(UnixSecondsToFileTime(1700000000)), 1700000000);
}

TEST(Fnv1a, KnownValues) {
  // Empty input leaves the FNV-1a offset basis as it is.
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64("abc"), 0xe71fa2190541574bULL);
}

TEST(Base64, LenientDecodeStopsAtPaddingOrForeignCharacter) {
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(Base64DecodeLenient("aGVsbG8="), "hello");
  EXPECT_EQ(Base64DecodeLenient("aGVsbG8"), "hello");
  // The first four characters give the three bytes "hel"; the "!" ends the decoding, so the valid
  // characters after it are dropped.
  EXPECT_EQ(Base64DecodeLenient("aGVs!bG8="), "hel");
  EXPECT_EQ(Base64DecodeLenient(""), "");
}
