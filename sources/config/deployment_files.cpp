/*
 * Finds a shipped file among candidate folders and reads it whole. FindDeploymentFile builds the
 * candidates in order of preference and returns the first that is a regular file.
 * ReadDeploymentFile feeds it this program's folders and the build-time source folder, then loads
 * the match.
 */
#include "config/deployment_files.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "common/path_text.h"

#ifndef ZELKO_SOURCE_DATA_DIR
#define ZELKO_SOURCE_DATA_DIR ""
#endif

namespace zelko {
namespace fs = std::filesystem;

fs::path FindDeploymentFile(std::string_view relative, const DeploymentFolders& folders,
                            const fs::path& source_data) {
  const fs::path relative_path = PathFromUtf8(relative);
  std::error_code ec;
  std::vector<fs::path> candidates;
  if (!folders.user.empty()) candidates.push_back(folders.user / relative_path);
  // The error_code overload reports a failed lookup as false instead of throwing, so an unreadable
  // folder counts as absent.
  if (!folders.installed.empty() && fs::is_directory(folders.installed, ec)) {
    candidates.push_back(folders.installed / relative_path);
  } else if (!source_data.empty()) {
    candidates.push_back(source_data / relative_path);
  }
  for (const fs::path& candidate : candidates) {
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

fs::path ExistingInstalledFolder() {
  fs::path installed = GetDeploymentFolders().installed;
  std::error_code ec;
  return !installed.empty() && fs::is_directory(installed, ec) ? installed : fs::path();
}

std::optional<std::string> ReadDeploymentFile(std::string_view relative) {
  const fs::path path =
      FindDeploymentFile(relative, GetDeploymentFolders(), PathFromUtf8(ZELKO_SOURCE_DATA_DIR));
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  // An empty file inserts nothing here and yields an empty string, which callers can tell from
  // nullopt.
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace zelko
