#pragma once

#include <string>
#include <string_view>

namespace zelko {

// A PIN token proves knowledge of the PIN without showing it: salt "." hex(SHA-1(salt "." PIN)).
// The salt is min_salt_length .. salt_length_bound-1 characters of "A-Za-z0-9-_".
std::string MakePinToken(std::string_view pin, unsigned min_salt_length,
                         unsigned salt_length_bound);
// True only for exactly two "."-separated pieces, a non-empty salt and 40 hex digits (either
// case) matching the digest made with `pin`.
bool VerifyPinToken(std::string_view pin, std::string_view token);

// Salt bounds of the per-call credential.
inline constexpr unsigned kCallTokenMinSalt = 10;
inline constexpr unsigned kCallTokenSaltBound = 16;

}  // namespace zelko
