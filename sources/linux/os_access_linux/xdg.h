#pragma once

#include <filesystem>

namespace zelko {

// XDG base directories of the current user, with their usual defaults.
std::filesystem::path XdgConfigHome();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path XdgStateHome();   // $XDG_STATE_HOME or ~/.local/state
// $XDG_RUNTIME_DIR; empty when unset (callers pick their own fallback).
std::filesystem::path XdgRuntimeDir();

std::filesystem::path HomeDirectory();

// This user's own folder under the shared /tmp: /tmp/zelko-<uid>. Another user can make that
// name first (or make it a link): check it with EnsurePrivateFolder before putting anything in.
std::filesystem::path PrivateTmpFolder();

// The program's folder of runtime files (sockets, mount points): $XDG_RUNTIME_DIR/zelko, else
// PrivateTmpFolder(), which the caller checks as said there.
std::filesystem::path ProgramRuntimeFolder();

// The program's cache folder: $XDG_CACHE_HOME/zelko, else $HOME/.cache/zelko; without either,
// PrivateTmpFolder(), made and checked here. Empty when that check fails.
std::filesystem::path ProgramCacheFolder();

}  // namespace zelko
