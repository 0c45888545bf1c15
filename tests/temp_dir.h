#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "support/environment.h"

namespace zelko::testing {

// A fresh folder, the user's alone, in the system's temporary folder ($TMPDIR or /tmp on
// Linux), removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto candidate = base / ("zelko-test-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
        path_ = candidate;
        return;
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points the XDG folders (and HOME) at a temporary folder for the life of the object.
class ScopedXdgHome {
 public:
  ScopedXdgHome() {
    Set("HOME", dir_.path() / "home");
    Set("XDG_CONFIG_HOME", dir_.path() / "config");
    Set("XDG_STATE_HOME", dir_.path() / "state");
    Set("XDG_CACHE_HOME", dir_.path() / "cache");
    Set("XDG_RUNTIME_DIR", dir_.path() / "run");
    std::filesystem::create_directories(dir_.path() / "run");
  }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  static void Set(const char* name, const std::filesystem::path& value) {
    SetEnvironment(name, value.string());
  }
  TempDir dir_;
};

}  // namespace zelko::testing
