#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelko {

// A path from the program's own text (UTF-8). The constructor from a narrow string reads it
// in the system's code page, which on Windows is not UTF-8: every path built from text goes
// through here. (On Linux the bytes are kept as they are.)
inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A path as UTF-8 text, or nothing when it has none. Where paths are wide (Windows) a name may
// hold a UTF-16 unit that pairs with nothing, which NTFS accepts: the library's own string(),
// u8string() and formatting throw on such a name, so paths found on disk are converted here.
// Where paths are bytes (Linux) they are returned as they are.
std::optional<std::string> PathToUtf8(const std::filesystem::path& path);

// A path for the log; never fails: a unit that pairs with nothing becomes U+FFFD.
std::string PathForLog(const std::filesystem::path& path);

}  // namespace zelko
