/*
 * Converts text between 1252 bytes and UTF-8, one character at a time. Pure ASCII is the same in
 * both forms and is returned as a plain copy. Decoding indexes the table for 0x80..0x9F by byte
 * and encoding searches that same table, which keeps the two directions inverse.
 */
#include "common/code_page.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"

namespace zelko {

namespace {

// Bytes 0x80..0x9F; the rest of 1252 is Latin-1 (byte value = code point).
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

bool IsAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// U+0080..U+009F miss the direct cast because those bytes mean other characters: U+20AC is found
// at index 0 and gives 0x80, while U+0080 is not in the table and gives '?'.
char EncodeOne(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (std::size_t i = 0; i < std::size(kHigh); ++i) {
    if (kHigh[i] == cp) return static_cast<char>(0x80 + i);
  }
  return '?';
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view bytes) {
  if (IsAscii(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else if (b < 0xA0) {
      AppendUtf8(out, kHigh[b - 0x80]);
    } else {
      AppendUtf8(out, b);
    }
  }
  return out;
}

std::string Utf8ToCp1252(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    std::size_t length = DecodeUtf8At(utf8, i, &cp);
    if (length == 0) {
      out.push_back('?');
      // Stepping a single byte lets a valid sequence right after the bad byte still be decoded.
      ++i;
    } else {
      out.push_back(EncodeOne(cp));
      i += length;
    }
  }
  return out;
}

}  // namespace zelko
