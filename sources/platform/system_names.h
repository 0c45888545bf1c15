#pragma once

// Names of this computer and its user, and what the update chooser needs to know about it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zelko {

// The computer's name (empty when it cannot be read) and the signed-in user's name.
std::string GetComputerNameUtf8();
std::string GetUserNameUtf8();

// Hardware addresses of the wired Ethernet adapters, in interface order. Virtual and wireless
// interfaces do not count, so the list stays the same across restarts.
std::vector<std::array<std::uint8_t, 6>> GetEthernetAdapterAddresses();

// The user's language as two lower-case letters ("de"), or "" when the settings name none.
std::string UserLanguageCode();
// The operating system's release, dotted numbers first (for example "6.1.0-18-amd64"); "" when
// it cannot be read.
std::string SystemReleaseText();
// The names an update feed gives packages for this system, the most general first.
std::vector<std::string> UpdateOsNames();

}  // namespace zelko
