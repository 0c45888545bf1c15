#pragma once

// Where this system keeps the program's files. The core searches the deployment files
// (config/deployment_files.h) and writes --help (app/command_line.h) from what is given here.

#include <filesystem>
#include <string>

namespace zelko {

// The folders a deployment file (tls/ca.pem, update.json) may come from, besides the source
// tree's data/ that a program run from a build tree falls back to.
struct DeploymentFolders {
  // The user's own copies, which win over the shipped ones; empty where the system offers no
  // such folder.
  std::filesystem::path user;
  // Where an install puts the shipped copies, found from the running executable's path; empty
  // when that path is unknown. Whether it exists is the caller's question.
  std::filesystem::path installed;
};
DeploymentFolders GetDeploymentFolders();

// For --help: where the program shows itself, as it ends the sentence "It runs in the ..."
// ("notification area").
std::string TrayPlaceName();

// For --help: the lines under "Files:" naming this system's places, each with its line end.
// `installed` is the folder of shipped deployment files when it exists, else empty (a program
// run from a build tree).
std::string HelpFileLines(const std::filesystem::path& installed);

}  // namespace zelko
