#pragma once

// This process, and starting another one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zelko {

// The running program's executable, absolute; empty when it cannot be found.
std::filesystem::path GetExecutablePath();

std::uint64_t CurrentProcessId();

// Starts `program` with `arguments` (not through a shell) and does not wait for it. The new
// process outlives this one: it inherits no handle of this process beyond the standard ones,
// and none of the signal blocking this process set up for itself. The system's error on
// failure.
std::error_code StartDetachedProcess(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments);

}  // namespace zelko
