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
