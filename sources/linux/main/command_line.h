#pragma once

#include <cstdio>
#include <optional>

namespace zelko {

// What a terminal user may ask before the tray program starts: --help (or -h) and --version
// print to `out`, and the program then exits with the returned code. The tray program itself
// takes no options, so every other argument is left alone: Qt takes its own (-platform,
// -display, and -session when a session manager restores the program) and ignores the rest,
// as it always has. Nothing here needs the display, the instance lock or the log.
std::optional<int> AnswerCommandLine(int argc, const char* const* argv, std::FILE* out);

}  // namespace zelko
