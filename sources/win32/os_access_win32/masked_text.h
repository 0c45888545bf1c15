#pragma once

// Texts the program needs but does not carry in the clear in its image (the registry locations,
// the web addresses of the dialogs): each is kept as two blocks of bytes whose exclusive-or is
// the text in UTF-16 (little-endian), padded with zeros. Neither block alone holds the text,
// and the text is put together only when it is used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelko {

template <std::size_t N>
struct MaskedText {
  static_assert(N % 2 == 0, "blocks hold UTF-16 code units");
  std::array<std::uint8_t, N> pad;
  std::array<std::uint8_t, N> masked;
};

// Makes the blocks while compiling. `seed` chooses the pad (xorshift64); the text must leave at
// least one zero code unit in the block.
template <std::size_t N>
consteval MaskedText<N> MaskText(std::wstring_view text, std::uint64_t seed) {
  if (seed == 0 || (text.size() + 1) * 2 > N) throw "the text does not fit its block";
  MaskedText<N> blocks{};
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < N; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::size_t unit = i / 2;
    const auto code = unit < text.size() ? static_cast<std::uint16_t>(text[unit]) : 0;
    const auto byte = static_cast<std::uint8_t>(i % 2 == 0 ? code & 0xFF : code >> 8);
    blocks.pad[i] = static_cast<std::uint8_t>(state >> 29);
    blocks.masked[i] = static_cast<std::uint8_t>(blocks.pad[i] ^ byte);
  }
  return blocks;
}

// The text of two blocks of `size` bytes, up to the first zero code unit. Done at run time: the
// blocks are read through volatile pointers, so the compiler cannot fold the text back into
// the image.
std::wstring UnmaskText(const volatile std::uint8_t* pad, const volatile std::uint8_t* masked,
                        std::size_t size);

template <std::size_t N>
std::wstring UnmaskText(const MaskedText<N>& blocks) {
  return UnmaskText(blocks.pad.data(), blocks.masked.data(), N);
}

}  // namespace zelko
