/*
 * Startup helpers that share no state and need no order of calls: a mutex name hashed from the
 * computer name, a log path beside the executable, and a scan of the arguments that may end the
 * program early.
 */
#include "win32/main/main_support.h"

#include <fmt/format.h>

#include "common/text.h"
#include "update/sparkle.h"

namespace zelko {

std::string SingleInstanceMutexName(std::string_view computer_name) {
  // The hash is not zero-padded, so the name's length varies: 0x1f would give "zkmx-1f".
  return fmt::format("zkmx-{:x}", Fnv1a64(computer_name));
}

std::filesystem::path LogFilePath(const std::filesystem::path& executable) {
  if (executable.empty()) return "log.txt";
  return executable.parent_path() / "log.txt";
}

std::optional<int> AnswerCommandLine(const std::vector<std::wstring>& arguments, std::string& out) {
  // The first match decides: "--version --help" gives only the version.
  for (const std::wstring& argument : arguments) {
    // Words after "--" are not examined, so "-- --version" yields nullopt.
    if (argument == L"--") break;
    if (argument == L"--help" || argument == L"-h") {
      out =
          "Usage: zelko [--help | --version]\n"
          "\n"
          "Zelko keeps the clipboards of the computers on one LAN in step. It runs in the\n"
          "notification area and takes no options: the PIN and what is linked are set in its\n"
          "Configure dialog (tray menu), and computers with the same PIN link.\n"
          "\n"
          "  -h, --help   show this text and exit\n"
          "  --version    show the version and exit\n"
          "\n"
          "Files:\n"
          "  log.txt beside zelko.exe                 log, emptied at every start\n"
          "  data\\ beside zelko.exe                   deployment settings (TLS material,\n"
          "                                           update feed)\n"
          "  settings: values \"link\", \"code\" and \"peers\" of the user's registry\n";
      return 0;
    }
    if (argument == L"--version") {
      out = fmt::format("zelko {}\n", sparkle::RunningVersion());
      return 0;
    }
  }
  // `out` is left untouched here; nullopt, unlike 0, means there is no exit code.
  return std::nullopt;
}

}  // namespace zelko
