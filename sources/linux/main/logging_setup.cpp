/*
 * Names the log file only; creates neither it nor its folders.
 */
#include "linux/main/logging_setup.h"

#include "linux/os_access/xdg.h"

namespace zelko {

std::filesystem::path DefaultLogPath() { return XdgStateHome() / "zelko" / "log.txt"; }

}  // namespace zelko
