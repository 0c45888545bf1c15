#pragma once

#include <filesystem>

namespace zelko {

// XDG base directories of the current user, with their usual defaults.
std::filesystem::path XdgConfigHome();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path XdgStateHome();   // $XDG_STATE_HOME or ~/.local/state
std::filesystem::path XdgCacheHome();   // $XDG_CACHE_HOME or ~/.cache
// $XDG_RUNTIME_DIR; empty when unset (callers pick their own fallback).
std::filesystem::path XdgRuntimeDir();

std::filesystem::path HomeDirectory();

}  // namespace zelko
