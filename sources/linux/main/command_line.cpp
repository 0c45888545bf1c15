/*
 * Answers help and version requests on a terminal by scanning the arguments from left to right,
 * where the first one recognised decides the answer. The result is an exit code once something was
 * printed, or nullopt when the caller should go on starting. The help text is filled in with a
 * folder worked out from where the executable lies.
 */
#include "linux/main/command_line.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "update/sparkle.h"

namespace zelko {

namespace {

void PrintHelp(std::FILE* out) {
  // The folder an install puts beside bin/; a program run from a build tree has none and reads
  // the source tree's data/ instead.
  const auto executable = GetExecutablePath();
  // Two steps up from the executable: /usr/bin/zelko gives /usr/share/zelko.
  const auto installed = executable.parent_path().parent_path() / "share" / "zelko";
  std::error_code ec;
  // An empty executable path would leave the relative share/zelko, which could match a folder
  // under the current directory, so it is ruled out first. The error code overload makes a failed
  // lookup count as "not installed" instead of throwing.
  const std::string shipped = !executable.empty() && std::filesystem::is_directory(installed, ec)
                                  ? installed.string() + "/"
                                  : std::string("<prefix>/share/zelko/ (build tree: data/)");
  fmt::print(out,
             "Usage: zelko [--help | --version]\n"
             "\n"
             "Zelko keeps the clipboards of the computers on one LAN in step. It runs in the\n"
             "tray of a desktop session and takes no options: the PIN and what is linked are\n"
             "set in its Configure dialog (tray menu), and computers with the same PIN link.\n"
             "\n"
             "  -h, --help   show this text and exit\n"
             "  --version    show the version and exit\n"
             "\n"
             "Files:\n"
             "  $XDG_CONFIG_HOME/zelko/settings.json   settings (default ~/.config/zelko)\n"
             "  $XDG_STATE_HOME/zelko/log.txt          log, emptied at every start\n"
             "                                         (default ~/.local/state/zelko)\n"
             "  $XDG_CONFIG_HOME/autostart/zelko.desktop  start at login\n"
             "  {}  deployment settings (TLS material, update feed),\n"
             "      each overridden by the file of the same name in $XDG_CONFIG_HOME/zelko/\n",
             shipped);
}

}  // namespace

std::optional<int> AnswerCommandLine(int argc, const char* const* argv, std::FILE* out) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // Whatever follows "--" is not read as an option, so "zelko -- --help" returns nullopt.
    if (argument == "--") break;
    if (argument == "--help" || argument == "-h") {
      PrintHelp(out);
      // Output is buffered, so a write error may only show at the flush; it turns the exit code
      // into 1.
      return std::fflush(out) == 0 ? 0 : 1;
    }
    if (argument == "--version") {
      fmt::print(out, "zelko {}\n", sparkle::RunningVersion());
      return std::fflush(out) == 0 ? 0 : 1;
    }
  }
  return std::nullopt;
}

}  // namespace zelko
