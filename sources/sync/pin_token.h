#pragma once

#include <string>
#include <string_view>

namespace zelko {

// A proof of the PIN that does not show it: salt "." hex(SHA-1(salt "." PIN)). The salt has
// `shortest` to `bound - 1` characters (bound must exceed shortest).
std::string MakePinToken(std::string_view pin, unsigned shortest, unsigned bound);

// True when `token` is exactly "<non-empty salt>.<40 hex digits>" and the digest matches `pin`.
bool VerifyPinToken(std::string_view pin, std::string_view token);

}  // namespace zelko
