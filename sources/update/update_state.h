#pragma once

// The update manager's states and check outcomes, as the tray and the windows of every
// platform read them.

#include <cstdint>

namespace zelko {

enum class UpdateState : std::int32_t {
  Uninitialized = 0,
  Idle = 1,
  Checking = 2,
  UpdateFound = 3,
  Updating = 4,
};

// What a check found, for the user who asked for it.
enum class CheckOutcome : std::int32_t {
  NothingNewer = 0,
  UpdateFound = 1,
  Failed = 2,
};

}  // namespace zelko
