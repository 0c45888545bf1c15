#pragma once

// Texts the program needs but does not carry in the clear in its image (the registry locations,
// the web addresses of the dialogs, the suffix of the stored PIN's key): each is kept as two
// blocks of bytes whose exclusive-or is the text, padded with zeros: UTF-16 (little-endian) for
// wide texts, the bytes as they are for narrow ones. Neither block alone holds the text, and
// the text is put together only when it is used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelko {

template <std::size_t N>
struct MaskedText {
  std::array<std::uint8_t, N> pad;
  std::array<std::uint8_t, N> masked;
};

// Makes the blocks of `bytes` (zero-padded to N) while compiling. `seed` chooses the pad
// (xorshift64).
template <std::size_t N, typename ByteAt>
consteval MaskedText<N> MaskBlocks(ByteAt byte_at, std::uint64_t seed) {
  if (seed == 0) throw "the pad needs a seed other than zero";
  MaskedText<N> blocks{};
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < N; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    blocks.pad[i] = static_cast<std::uint8_t>(state >> 29);
    blocks.masked[i] = static_cast<std::uint8_t>(blocks.pad[i] ^ byte_at(i));
  }
  return blocks;
}

// A wide text; it must leave at least one zero code unit in the block.
template <std::size_t N>
consteval MaskedText<N> MaskText(std::wstring_view text, std::uint64_t seed) {
  static_assert(N % 2 == 0, "blocks hold UTF-16 code units");
  if ((text.size() + 1) * 2 > N) throw "the text does not fit its block";
  return MaskBlocks<N>(
      [text](std::size_t i) {
        const std::size_t unit = i / 2;
        const auto code = unit < text.size() ? static_cast<std::uint16_t>(text[unit]) : 0;
        return static_cast<std::uint8_t>(i % 2 == 0 ? code & 0xFF : code >> 8);
      },
      seed);
}

// A narrow text (no zero bytes); it must leave at least one zero byte in the block.
template <std::size_t N>
consteval MaskedText<N> MaskBytes(std::string_view text, std::uint64_t seed) {
  if (text.size() + 1 > N) throw "the text does not fit its block";
  return MaskBlocks<N>(
      [text](std::size_t i) {
        return i < text.size() ? static_cast<std::uint8_t>(text[i]) : std::uint8_t{0};
      },
      seed);
}

// The texts of two blocks of `size` bytes, up to the first zero unit. Done at run time: the
// blocks are read through volatile pointers, so the compiler cannot fold the text back into
// the image.
std::wstring UnmaskText(const volatile std::uint8_t* pad, const volatile std::uint8_t* masked,
                        std::size_t size);
std::string UnmaskBytes(const volatile std::uint8_t* pad, const volatile std::uint8_t* masked,
                        std::size_t size);

template <std::size_t N>
std::wstring UnmaskText(const MaskedText<N>& blocks) {
  return UnmaskText(blocks.pad.data(), blocks.masked.data(), N);
}

template <std::size_t N>
std::string UnmaskBytes(const MaskedText<N>& blocks) {
  return UnmaskBytes(blocks.pad.data(), blocks.masked.data(), N);
}

}  // namespace zelko
