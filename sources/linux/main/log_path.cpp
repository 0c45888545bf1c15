/*
 * Builds the default log path below the user's XDG state folder.
 */
#include "linux/main/log_path.h"

#include "linux/os_access_linux/xdg.h"

namespace zelko {

std::filesystem::path DefaultLogPath() { return XdgStateHome() / "zelko" / "log.txt"; }

}  // namespace zelko
