#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelko {

// Shell-like word splitting, without any expansion: blanks separate words; '...' is literal;
// "..." keeps blanks and lets a backslash escape \ " $ ` and newline; a backslash outside quotes
// takes the next character literally. False on an unterminated quote or a trailing backslash.
bool SplitShellWords(std::string_view text, std::vector<std::string>& words);

}  // namespace zelko
