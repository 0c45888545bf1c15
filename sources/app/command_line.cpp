#include "app/command_line.h"

#include <string_view>

#include "common/version.h"
#include "config/deployment_files.h"
#include "platform/program_folders.h"

namespace zelko {

namespace {

// The paragraph is wrapped at the widest line it has had on either system (the Windows text's
// second line), so that neither text changed when both came to be written here.
constexpr std::size_t kHelpColumns = 81;

// Greedy: as many words on each line as fit in `columns`; every line ends in a line end.
std::string Wrapped(std::string_view text, std::size_t columns) {
  std::string out;
  std::size_t line_length = 0;
  while (!text.empty()) {
    const std::size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line_length > 0 && line_length + 1 + word.size() > columns) {
      out += '\n';
      line_length = 0;
    }
    if (line_length > 0) {
      out += ' ';
      ++line_length;
    }
    out += word;
    line_length += word.size();
  }
  return out + '\n';
}

std::string HelpText() {
  return "Usage: zelko [--help | --version]\n"
         "\n" +
         Wrapped("Zelko keeps the clipboards of the computers on one LAN in step. It runs in the " +
                     TrayPlaceName() +
                     " and takes no options: the PIN and what is linked are set in its "
                     "Configure dialog (tray menu), and computers with the same PIN link.",
                 kHelpColumns) +
         "\n"
         "  -h, --help   show this text and exit\n"
         "  --version    show the version and exit\n"
         "\n"
         "Files:\n" +
         HelpFileLines(ExistingInstalledFolder());
}

}  // namespace

std::optional<int> AnswerCommandLine(const std::vector<std::string>& arguments, std::string& out) {
  for (const std::string& argument : arguments) {
    if (argument == "--") break;
    if (argument == "--help" || argument == "-h") {
      out = HelpText();
      return 0;
    }
    if (argument == "--version") {
      out = std::string("zelko ") + kZelkoVersion + "\n";
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace zelko
