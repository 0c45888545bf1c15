#pragma once

namespace zelko {

// Raises glibc's mmap and trim thresholds so that the multi-megabyte buffers of file-range
// transfers are reused from the heap instead of being mapped and unmapped for every range.
void TuneMallocForLargeTransfers();

}  // namespace zelko
