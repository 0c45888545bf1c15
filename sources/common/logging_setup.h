#pragma once

// The program's log: one file, emptied at each start, the default logger "main".

#include <cstddef>
#include <filesystem>

namespace zelko {

// Largest size of log.txt. Lines carry text from the network (escaped, and per-announcement
// lines are below the log level), yet a long-running program on a busy or hostile LAN must
// not fill the disk: once the next line would pass the cap, log.txt becomes log.1.txt
// (replacing an older one) and a fresh log.txt begins. The newest lines are what a failure
// report needs, so they are the ones kept; the two files never hold more than twice the cap.
inline constexpr std::size_t kLogFileCapBytes = std::size_t{16} << 20;

// How the log of an earlier run is treated: emptied (a normal start), or kept and appended to
// (a start that fails before it knows whether another instance is writing the same log).
enum class LogStart { kEmpty, kAppend };

// Makes the logger "main" the default logger: one thread-safe file sink, emptied at start
// (log.1.txt of an earlier run is removed too) unless `start` says append, pattern
// "[%Y-%m-%d %H:%M:%S.%e] [%L] %v", level info, flushed every second, rotated once at
// `cap_bytes`. When the file cannot be opened the logger still exists but writes nowhere, and
// false is returned.
bool SetupLogging(const std::filesystem::path& file, LogStart start = LogStart::kEmpty,
                  std::size_t cap_bytes = kLogFileCapBytes);

// Where the lines before the last rotation are: log.txt -> log.1.txt.
std::filesystem::path RotatedLogPath(const std::filesystem::path& file);

}  // namespace zelko
