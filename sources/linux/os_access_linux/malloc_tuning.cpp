/*
 * Fixes glibc's malloc thresholds; setting either stops glibc adjusting them by itself.
 */
#include "linux/os_access_linux/malloc_tuning.h"

#include <malloc.h>

namespace zelko {

void ApplySyncMallocSettings() {
  mallopt(M_MMAP_THRESHOLD, kMallocMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kMallocTrimThresholdBytes);
}

}  // namespace zelko
