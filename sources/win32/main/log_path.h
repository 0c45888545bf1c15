#pragma once

#include <filesystem>

#include "common/logging_setup.h"

namespace zelko {

// "log.txt" in the folder of `executable`; relative to the current folder when the path of
// the executable is unknown (empty).
std::filesystem::path LogFilePath(const std::filesystem::path& executable);

}  // namespace zelko
