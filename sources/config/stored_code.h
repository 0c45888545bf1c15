#pragma once

#include <string>
#include <string_view>

namespace zelko {

// The PIN is never stored as typed: base64(RC4(pin, computer name + suffix)) "." sha1hex(pin).
// A value copied to a computer with another name decodes to the empty string. The suffix is
// fixed for good, so that a PIN stored by any earlier version still decodes after an update
// (the program links again without asking for it), and is kept masked.

std::string EncodeStoredCode(std::string_view pin, std::string_view computer_name);
// Gives the PIN, or the empty string for a damaged value or one made under another key.
std::string DecodeStoredCode(std::string_view stored, std::string_view computer_name);

}  // namespace zelko
