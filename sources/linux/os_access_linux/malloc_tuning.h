#pragma once

namespace zelko {

// glibc's default, dynamic malloc thresholds hand every body range and event buffer (1 to
// 4 MiB) back to the system and fault it in again on the next call; file bodies then cross at a
// tenth of the speed of a plain TLS stream (bench/sync). Keeping buffers up to 32 MiB (glibc's
// largest mmap threshold) in the heap, and trimming only above 128 MiB of free heap, brought
// them to 0.8 to 1.2 of it; 8 MiB / 32 MiB kept less memory but was slower. The program calls
// this once at start, before other threads exist.
inline constexpr int kMallocMmapThresholdBytes = 32 << 20;
inline constexpr int kMallocTrimThresholdBytes = 128 << 20;
void ApplySyncMallocSettings();

}  // namespace zelko
