/*
 * Equal computer names give equal mutex names, so separate processes can meet.
 */
#include "win32/main/single_instance.h"

#include <fmt/format.h>

#include "common/text.h"

namespace zelko {

std::string SingleInstanceMutexName(std::string_view computer_name) {
  return fmt::format("zkmx-{:x}", Fnv1a64(computer_name));
}

}  // namespace zelko
