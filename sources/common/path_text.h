#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelko {

// A path from the program's own text (UTF-8). The constructor from a narrow string reads it
// in the system's code page, which on Windows is not UTF-8: every path built from text goes
// through here. (On Linux the bytes are kept as they are.)
inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace zelko
