#pragma once

// This process, and starting another one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zelko {

// The running program's executable, absolute; empty when it cannot be found.
std::filesystem::path GetExecutablePath();

std::uint64_t CurrentProcessId();

// Starts `program` with `arguments` (not through a shell) and does not wait for it. The new
// process outlives this one: it inherits no handle of this process beyond the standard ones,
// and none of the signal blocking this process set up for itself. The system's error on
// failure.
std::error_code StartDetachedProcess(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments);

// A value for a placeholder of an argument text: it takes the place of the name's first
// occurrence in the text (a later one stays as it is).
struct ArgumentPlaceholder {
  std::string_view name;  // "{{pid}}"
  std::string value;      // UTF-8
};

// Starts `program` as StartDetachedProcess does, with its arguments given as one text that is
// read the way this system's programs read their arguments, and the placeholders filled in:
// - Linux: the text is split into words as a shell would (common/shell_words.h, no expansion); each
//   value then takes its placeholder's place within the word, so it stays part of that word
//   whatever blanks or quotes it holds.
// - Windows: the text is the tail of the new process's command line, as written (a backslash
//   is an ordinary character there: "/D=C:\Users\me" arrives whole); each value is written
//   into it so that the C runtime's rules read it back unchanged: inside the quotes the text
//   already puts around the placeholder, else quoted itself when it holds blanks or quotes.
// invalid_argument when the text cannot be read (Linux: an unterminated quote, a trailing
// backslash); otherwise the system's error on failure.
std::error_code StartDetachedProcessWithArgumentText(
    const std::filesystem::path& program, std::string_view argument_text,
    const std::vector<ArgumentPlaceholder>& placeholders);

}  // namespace zelko
