#include "config/deployment_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;

// Which copy of a deployment file wins, on a tree of three places: the user's folder, the
// installed folder beside the program and the source tree's data/ (the build tree fallback).
TEST(DeploymentFiles, SearchOrderAndTheSourceTreeOnlyWithoutAnInstall) {
  enum Place { kNone, kUser, kInstalled, kSource };
  const struct {
    const char* name;
    bool user_folder;        // the system has a user folder (Linux), else none (Windows)
    bool installed_exists;   // the installed folder exists (an installed program)
    std::vector<Place> has;  // the places holding tls/ca.pem
    Place found;
  } cases[] = {
      {"the user's copy wins", true, true, {kUser, kInstalled, kSource}, kUser},
      {"else the installed one", true, true, {kInstalled, kSource}, kInstalled},
      // An installed program that lost a file reports it missing, whatever the source tree holds.
      {"installed: never the source tree", true, true, {kSource}, kNone},
      {"run from a build tree: the source tree", true, false, {kSource}, kSource},
      {"a build tree still takes the user's", true, false, {kUser, kSource}, kUser},
      {"no user folder on this system", false, true, {kInstalled}, kInstalled},
      {"nowhere", true, false, {}, kNone},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path roots[] = {{}, dir.path() / "user", dir.path() / "share", dir.path() / "data"};
    if (c.installed_exists) fs::create_directories(roots[kInstalled]);
    for (Place place : c.has) {
      fs::create_directories(roots[place] / "tls");
      std::ofstream(roots[place] / "tls" / "ca.pem") << "x";
    }
    const DeploymentFolders folders{c.user_folder ? roots[kUser] : fs::path(), roots[kInstalled]};
    const fs::path wanted = c.found == kNone ? fs::path() : roots[c.found] / "tls" / "ca.pem";
    EXPECT_EQ(FindDeploymentFile("tls/ca.pem", folders, roots[kSource]), wanted) << c.name;
  }
}

TEST(DeploymentFiles, AFolderOrAnUnknownExecutableIsNoCandidate) {
  testing::TempDir dir;
  // A folder where the user's file would be is passed over for the shipped file.
  fs::create_directories(dir.path() / "user" / "update.json");
  fs::create_directories(dir.path() / "share");
  std::ofstream(dir.path() / "share" / "update.json") << "{}";
  EXPECT_EQ(FindDeploymentFile("update.json", {dir.path() / "user", dir.path() / "share"}, {}),
            dir.path() / "share" / "update.json");
  // The executable's path unknown (no installed folder) and no source tree: nothing.
  EXPECT_EQ(FindDeploymentFile("update.json", {dir.path() / "user", {}}, {}), fs::path());
}

}  // namespace
}  // namespace zelko
