#pragma once

// What the platform-neutral core needs from the operating system. Each platform supplies one
// implementation (sources/linux/os_access_linux.cpp here).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_value.h"

namespace zelko {

// The computer's name (empty when it cannot be read) and the signed-in user's name.
std::string GetComputerNameUtf8();
std::string GetUserNameUtf8();

// Hardware addresses of the wired Ethernet adapters, in interface order. Virtual and wireless
// interfaces do not count, so the list stays the same across restarts.
std::vector<std::array<std::uint8_t, 6>> GetEthernetAdapterAddresses();

// The running program's executable, absolute.
std::filesystem::path GetExecutablePath();

// Settings of the current user, in the platform's settings location.
SettingsStore& DefaultSettingsStore();
std::optional<ConfigValue> ReadConfigValue(std::string_view name);
bool WriteConfigValue(std::string_view name, const ConfigValue& value);
bool DeleteConfigValue(std::string_view name);

bool IsStartAtLoginEnabled();
bool SetStartAtLogin(bool enable);

// A deployment setting file (for example "tls/ca.pem"): the user's override in the config
// folder when present, else the copy installed with the program. Empty when neither exists.
std::filesystem::path FindDeploymentFile(std::string_view relative);
// Reads a deployment file whole; nullopt when missing or unreadable.
std::optional<std::string> ReadDeploymentFile(std::string_view relative);

}  // namespace zelko
