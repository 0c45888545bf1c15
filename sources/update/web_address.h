#pragma once

// Addresses from the appcast (the release notes link above all) are opened in the user's
// browser. The feed is not trusted to pick the handler: only http and https addresses are
// opened, never file:, javascript:, a desktop file or a custom scheme that starts a program.

#include <cstddef>
#include <string_view>

namespace zelko {

// No browser opens longer addresses usefully; a feed that sends one is not to be followed.
inline constexpr std::size_t kMaxWebAddressBytes = 4096;

// "http://" or "https://" (scheme in any case), a non-empty host part, and no blank or control
// character anywhere (those are where handlers and terminals disagree about the address).
inline bool IsWebAddress(std::string_view address) {
  if (address.size() > kMaxWebAddressBytes) return false;
  for (const char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = address.substr(0, colon);
  auto scheme_is = [&](std::string_view expected) {
    if (scheme.size() != expected.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (lower(scheme[i]) != expected[i]) return false;
    }
    return true;
  };
  if (!scheme_is("http") && !scheme_is("https")) return false;
  const std::string_view rest = address.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // Credentials in the address (user@host) are a classic way to dress one host up as another.
  return !authority.empty() && authority.find('@') == std::string_view::npos &&
         authority.find('\\') == std::string_view::npos;
}

}  // namespace zelko
