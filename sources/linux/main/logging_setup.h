#pragma once

#include <filesystem>

namespace zelko {

// $XDG_STATE_HOME/zelko/log.txt (default ~/.local/state/zelko/log.txt).
std::filesystem::path DefaultLogPath();

// Makes the logger "main" the default logger: one thread-safe file sink, truncated at start
// (appended to with `truncate` false), pattern "[%Y-%m-%d %H:%M:%S.%e] [%L] %v", level info,
// flushed every second. When the file cannot be opened the logger still exists but writes
// nowhere, and false is returned.
bool SetupLogging(const std::filesystem::path& file, bool truncate = true);

}  // namespace zelko
