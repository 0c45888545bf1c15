/*
 * Works on the path text alone; nothing on disk is checked or created.
 */
#include "win32/main/log_path.h"

namespace zelko {

std::filesystem::path LogFilePath(const std::filesystem::path& executable) {
  if (executable.empty()) return "log.txt";
  return executable.parent_path() / "log.txt";
}

}  // namespace zelko
