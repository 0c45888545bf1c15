#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelko {

std::array<std::uint8_t, 20> Sha1(std::string_view data);
std::array<std::uint8_t, 32> Sha256(std::string_view data);

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view data);
// Decodes up to the first "=" or the first character outside the alphabet; a trailing lone
// character that cannot form a byte is ignored.
std::string Base64DecodeLenient(std::string_view text);

}  // namespace zelko
