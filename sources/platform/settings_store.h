#pragma once

// The settings of the current user. (The deployment files installed with the program are read
// by config/deployment_files.h from the folders of platform/program_folders.h.)

#include "config/config_value.h"

namespace zelko {

// Settings of the current user, in the platform's settings location.
SettingsStore& DefaultSettingsStore();

}  // namespace zelko
