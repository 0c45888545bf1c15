#include "linux/main/malloc_tuning.h"

#include <malloc.h>

namespace zelko {

namespace {
// Above the largest range reply (just under 4 MiB) plus the protocol's own copies of it.
constexpr int kMmapThresholdBytes = 32 * 1024 * 1024;
constexpr int kTrimThresholdBytes = 64 * 1024 * 1024;
}  // namespace

void TuneMallocForLargeTransfers() {
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

}  // namespace zelko
