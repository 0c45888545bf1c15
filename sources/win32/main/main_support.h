#pragma once

// The pieces of the Windows entry point that are worth testing on their own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelko {

// "zkmx-" followed by the 64-bit FNV-1a of the computer name (UTF-8) in lower-case hexadecimal,
// without a namespace prefix: one instance per logon.
std::string SingleInstanceMutexName(std::string_view computer_name);

// "log.txt" in the folder of `executable`; relative to the current folder when the path of
// the executable is unknown (empty).
std::filesystem::path LogFilePath(const std::filesystem::path& executable);

// --help (or -h) and --version, asked before anything else starts: the text to print is put in
// `out` and the returned code ends the program. Other arguments are left alone (the tray
// program takes no options). `arguments` excludes the program's own name.
std::optional<int> AnswerCommandLine(const std::vector<std::wstring>& arguments, std::string& out);

}  // namespace zelko
