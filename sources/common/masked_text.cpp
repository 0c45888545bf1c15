/*
 * Rebuilds a text by combining two byte blocks pairwise with exclusive-or, until a zero unit or
 * the end of the blocks.
 */
#include "common/masked_text.h"

namespace zelko {

std::wstring UnmaskText(const volatile std::uint8_t* pad, const volatile std::uint8_t* masked,
                        std::size_t size) {
  std::wstring text;
  // With an odd size the last byte is left out, as it cannot form a unit.
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const auto low = static_cast<unsigned>(pad[i] ^ masked[i]);
    const auto high = static_cast<unsigned>(pad[i + 1] ^ masked[i + 1]);
    // Low byte first: 0x41 then 0x00 gives 0x0041.
    const auto unit = static_cast<wchar_t>(low | (high << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

}  // namespace zelko

namespace zelko {

std::string UnmaskBytes(const volatile std::uint8_t* pad, const volatile std::uint8_t* masked,
                        std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<char>(pad[i] ^ masked[i]);
    if (byte == 0) break;
    text.push_back(byte);
  }
  return text;
}

}  // namespace zelko
