#pragma once

namespace zelko {

// glibc's default, dynamic malloc thresholds hand every body range and event buffer (1 to
// 4 MiB) back to the system and fault it in again on the next call; file bodies then cross at a
// tenth of the speed of a plain TLS stream (bench/sync). Keeping buffers up to 8 MiB in the heap,
// and trimming only above 32 MiB of free heap, removes that. The program calls this once at
// start, before other threads exist.
inline constexpr int kMallocMmapThresholdBytes = 8 << 20;
inline constexpr int kMallocTrimThresholdBytes = 32 << 20;
void ApplySyncMallocSettings();

}  // namespace zelko
