#pragma once

#include <cstdint>

namespace zelko {

// The kind of system a peer runs, as this program names it everywhere (statistics, the peers
// menu, its own description). The wire has its own numbering; the sync mapping translates.
enum class PeerSystem : std::int32_t {
  kUnknown = 0,
  kWindows = 1,
  kMacOS = 2,
  kLinux = 3,
};

}  // namespace zelko
