#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zelko::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zelko-test-XXXXXX";
    path_ = mkdtemp(pattern.data());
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
    setenv(name, value.c_str(), 1);
  }
  TempDir dir_;
};

}  // namespace zelko::testing
