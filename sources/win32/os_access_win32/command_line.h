#pragma once

// The command lines this program hands CreateProcessW, written for the C runtime's parser
// (the rules of CommandLineToArgvW), which is how nearly every program reads them back.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace zelko {

// Appends `argument` as one argument the parser reads back unchanged: as it is when it holds no
// blank or quote, else quoted (a quote inside escaped, backslashes doubled only where a quote
// follows them).
void AppendCommandLineArgument(std::wstring& line, std::wstring_view argument);

// `program` as the first word, then `argument_text` as written, the command line's tail, with
// the first occurrence of each placeholder's name replaced by its value:
// - inside the quotes the text puts around it ("{{pfile}}" or "--exe={{pfile}}"), the value is
//   escaped for them and not quoted again;
// - elsewhere it is quoted as AppendCommandLineArgument would, when it holds blanks or quotes
//   (--exe={{pfile}} becomes --exe="C:\Program Files\Zelko\zelko.exe", which the parser reads
//   as one argument without the quotes).
// Everything else in the text, backslashes included, reaches the program as written.
std::wstring CommandLineFromArgumentText(const std::filesystem::path& program,
                                         std::string_view argument_text,
                                         const std::vector<ArgumentPlaceholder>& placeholders);

}  // namespace zelko
