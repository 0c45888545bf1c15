/*
 * Works out the user's folders from environment variables, with the home directory or a per-uid
 * folder under /tmp as fallback. The environment is read again at each call. ProgramCacheFolder
 * alone passes its /tmp folder through EnsurePrivateFolder; the other functions just build paths.
 */
#include "linux/os_access_linux/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "linux/os_access_linux/private_path.h"

namespace zelko {
namespace {
std::filesystem::path FromEnv(const char* name, const std::filesystem::path& fallback) {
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
  // With no entry for this uid, getpwuid_r returns 0 and leaves result null, so both are tested.
  // pw_dir points into buffer; the returned path copies it before buffer goes.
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
std::filesystem::path XdgRuntimeDir() { return FromEnv("XDG_RUNTIME_DIR", {}); }

std::filesystem::path PrivateTmpFolder() {
  return std::filesystem::path("/tmp") / ("zelko-" + std::to_string(::getuid()));
}

std::filesystem::path ProgramRuntimeFolder() {
  const std::filesystem::path runtime = XdgRuntimeDir();
  return runtime.empty() ? PrivateTmpFolder() : runtime / "zelko";
}

std::filesystem::path ProgramCacheFolder() {
  std::filesystem::path cache = FromEnv("XDG_CACHE_HOME", {});
  if (cache.empty()) {
    // HOME is read directly, not through HomeDirectory(), so without it the cache goes to /tmp and
    // not to the passwd entry's directory.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
      cache = std::filesystem::path(home) / ".cache";
    }
  }
  if (!cache.empty()) return cache / "zelko";
  const std::filesystem::path tmp = PrivateTmpFolder();
  return EnsurePrivateFolder(tmp) ? tmp : std::filesystem::path{};
}

}  // namespace zelko
