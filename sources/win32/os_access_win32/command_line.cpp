#include "win32/os_access_win32/command_line.h"

#include <algorithm>

#include "win32/os_access_win32/wide_text.h"

namespace zelko {
namespace {

bool NeedsQuotes(std::wstring_view argument) {
  return argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
}

// `value` as the parser must see it between quotes: a quote inside escaped, and the backslashes
// before such a quote doubled, as those at the end when the closing quote follows.
void AppendInsideQuotes(std::wstring& line, std::wstring_view value, bool quote_follows) {
  std::size_t backslashes = 0;
  for (wchar_t c : value) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(quote_follows ? backslashes * 2 : backslashes, L'\\');
}

std::size_t TrailingBackslashes(std::wstring_view text) {
  const std::size_t last = text.find_last_not_of(L'\\');
  return last == std::wstring_view::npos ? text.size() : text.size() - last - 1;
}

struct Fill {
  std::size_t at = 0;
  std::size_t length = 0;
  std::wstring value;
};

}  // namespace

void AppendCommandLineArgument(std::wstring& line, std::wstring_view argument) {
  if (!NeedsQuotes(argument)) {
    line += argument;
    return;
  }
  line.push_back(L'"');
  AppendInsideQuotes(line, argument, /*quote_follows=*/true);
  line.push_back(L'"');
}

std::wstring CommandLineFromArgumentText(const std::filesystem::path& program,
                                         std::string_view argument_text,
                                         const std::vector<ArgumentPlaceholder>& placeholders) {
  std::wstring line;
  AppendCommandLineArgument(line, program.wstring());
  const std::wstring text = Utf8ToWide(argument_text);
  if (text.empty()) return line;

  // Each value goes where its name first stands in the text as written, so no value is searched
  // for another's name.
  std::vector<Fill> fills;
  for (const auto& placeholder : placeholders) {
    const std::wstring name = Utf8ToWide(placeholder.name);
    const std::size_t at = name.empty() ? std::wstring::npos : text.find(name);
    if (at != std::wstring::npos) fills.push_back({at, name.size(), Utf8ToWide(placeholder.value)});
  }
  std::sort(fills.begin(), fills.end(), [](const Fill& a, const Fill& b) { return a.at < b.at; });

  line.push_back(L' ');
  // The parser's state at each point of the text: within quotes, and the backslashes just
  // before (an even number of them before a quote leaves it a quote).
  bool quoted = false;
  std::size_t backslashes = 0;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (next < fills.size() && fills[next].at < i) ++next;  // overlapping an earlier one
    if (next < fills.size() && fills[next].at == i) {
      const Fill& fill = fills[next++];
      const std::size_t end = fill.at + fill.length;
      const bool quote_follows = end < text.size() && text[end] == L'"';
      if (quoted) {
        AppendInsideQuotes(line, fill.value, quote_follows);
      } else if (NeedsQuotes(fill.value)) {
        // Backslashes right before the opening quote would escape it: doubled, they stay
        // themselves.
        line.append(backslashes, L'\\');
        line.push_back(L'"');
        AppendInsideQuotes(line, fill.value, /*quote_follows=*/true);
        line.push_back(L'"');
      } else {
        line += fill.value;
        if (quote_follows) line.append(TrailingBackslashes(fill.value), L'\\');
      }
      backslashes = 0;
      i = end;
      continue;
    }
    const wchar_t c = text[i++];
    if (c == L'\\') {
      ++backslashes;
    } else {
      if (c == L'"' && backslashes % 2 == 0) quoted = !quoted;
      backslashes = 0;
    }
    line.push_back(c);
  }
  return line;
}

}  // namespace zelko
