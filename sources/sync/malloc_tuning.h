#pragma once

// Moved to the Linux backend: linux/os_access/malloc_tuning.h. Kept only until the program's
// entry point includes that header.

namespace zelko {
void ApplySyncMallocSettings();
}  // namespace zelko
