#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelko {

// Lower-case hexadecimal, two digits per byte.
std::string BytesToHex(std::span<const std::uint8_t> bytes);
inline std::string BytesToHex(std::string_view bytes) {
  return BytesToHex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
// Even, non-zero length, digits in either case; anything else gives an empty result.
std::vector<std::uint8_t> HexToBytes(std::string_view hex);
// The value of one hexadecimal digit in either case, or -1 for any other character.
int HexValue(char c);

// Explicit lengths: embedded zero characters convert like any other. A failed conversion
// (invalid input) or an empty input gives an empty string.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Well-formed UTF-8 as protobuf checks a string field: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence.
bool IsValidUtf8(std::string_view bytes);
// `bytes` with each byte that does not begin a well-formed sequence replaced by U+FFFD, one
// replacement per byte: the file name "caf" 0xE9 ".txt" (Latin-1) becomes "caf\uFFFD.txt".
// Valid input comes back unchanged after one scan.
std::string SanitizeUtf8(std::string_view bytes);
// Length of the well-formed sequence starting at bytes[i] and its code point; 0 when none
// starts there.
std::size_t DecodeUtf8At(std::string_view bytes, std::size_t i, char32_t* code_point);
// Appends `code_point` (at most U+10FFFF, not a surrogate) in UTF-8.
void AppendUtf8(std::string& out, char32_t code_point);

// ASCII-only case folding; locale independent.
char AsciiLower(char c);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

// 64-bit FNV-1a over bytes, continuing from `hash`.
inline constexpr std::uint64_t kFnv1aOffsetBasis = 14695981039346656037ULL;
inline constexpr std::uint64_t kFnv1aPrime = 1099511628211ULL;
constexpr std::uint64_t Fnv1a64(std::string_view bytes, std::uint64_t hash = kFnv1aOffsetBasis) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnv1aPrime;
  }
  return hash;
}

}  // namespace zelko
