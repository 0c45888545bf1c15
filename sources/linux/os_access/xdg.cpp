/*
 * Finds the user's base folders from environment variables, falling back to places below the home
 * directory. Nothing is created or checked for existence.
 */
#include "linux/os_access/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zelko {
namespace {
std::filesystem::path FromEnv(const char* name, const std::filesystem::path& fallback) {
  // With XDG_STATE_HOME=state the value is relative, so the fallback is returned.
  const char* value = std::getenv(name);
  // Relative values are invalid by the XDG rules and are ignored.
  if (value && value[0] == '/') return value;
  return fallback;
}
}  // namespace

std::filesystem::path HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* result = nullptr;
  // A return of 0 with a null result means that the user has no entry. pw_dir points into buffer,
  // so it is copied into the path before buffer goes.
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir) {
    return result->pw_dir;
  }
  return "/";
}

std::filesystem::path XdgConfigHome() {
  return FromEnv("XDG_CONFIG_HOME", HomeDirectory() / ".config");
}
std::filesystem::path XdgStateHome() {
  return FromEnv("XDG_STATE_HOME", HomeDirectory() / ".local" / "state");
}
std::filesystem::path XdgCacheHome() {
  return FromEnv("XDG_CACHE_HOME", HomeDirectory() / ".cache");
}
std::filesystem::path XdgRuntimeDir() { return FromEnv("XDG_RUNTIME_DIR", {}); }

}  // namespace zelko
