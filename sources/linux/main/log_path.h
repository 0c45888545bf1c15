#pragma once

#include <filesystem>

#include "common/logging_setup.h"

namespace zelko {

// $XDG_STATE_HOME/zelko/log.txt (default ~/.local/state/zelko/log.txt).
std::filesystem::path DefaultLogPath();

}  // namespace zelko
