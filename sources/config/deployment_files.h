#pragma once

// The deployment files shipped with the program (data/ in the source tree: tls/, update.json)
// and where each is read from. The search order is the same on every system; the backend
// names only its folders (platform/program_folders.h).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/program_folders.h"

namespace zelko {

// Where `relative` (UTF-8, '/' between names) is read from: the user's folder first, where
// the system has one; then the installed folder when it exists, or else `source_data` (the
// source tree's data/, empty for none). An installed program never reads the source tree
// named at build time: on another computer that path is meaningless, or someone else's.
// Empty when no candidate is a regular file.
std::filesystem::path FindDeploymentFile(std::string_view relative,
                                         const DeploymentFolders& folders,
                                         const std::filesystem::path& source_data);

// This program's installed folder of shipped files, when it exists; else empty.
std::filesystem::path ExistingInstalledFolder();

// Reads a deployment file whole from the first place that has it (FindDeploymentFile over
// this program's folders and the source tree it was built from). nullopt when none has it or
// it cannot be read.
std::optional<std::string> ReadDeploymentFile(std::string_view relative);

}  // namespace zelko
