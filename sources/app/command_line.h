#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelko {

// What a terminal user may ask before the tray program starts: --help (or -h) and --version.
// `arguments` are the program's own, as UTF-8, without its name. When one of them asks, the
// text to print is put in `out` and the program then exits with the returned code; otherwise
// nullopt, and the program starts. The tray program itself takes no options, so every other
// argument is left alone ("--" ends the search): on Linux Qt takes its own (-platform,
// -display, and -session when a session manager restores the program) and ignores the rest,
// as it always has. Nothing here needs the display, the instance lock or the log.
std::optional<int> AnswerCommandLine(const std::vector<std::string>& arguments, std::string& out);

}  // namespace zelko
