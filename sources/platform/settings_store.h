#pragma once

// The settings of the current user, and the deployment files installed with the program.

#include <optional>
#include <string>
#include <string_view>

#include "config/config_value.h"

namespace zelko {

// Settings of the current user, in the platform's settings location.
SettingsStore& DefaultSettingsStore();

// Reads a deployment setting file (for example "tls/ca.pem") whole: the user's override in the
// program's configuration folder when present, else the copy installed with the program.
// nullopt when neither exists or it cannot be read.
std::optional<std::string> ReadDeploymentFile(std::string_view relative);

}  // namespace zelko
