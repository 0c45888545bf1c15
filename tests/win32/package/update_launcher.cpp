// Plays the program during an update, installed in place of zelko.exe: starts the downloaded
// installer the way the update flow does (StartDetachedProcess, the package under its own
// name), stays running for a while as the program does until it has closed, then exits.
//
//   update_launcher.exe LINGER_MS PACKAGE [ARGUMENT...]

#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "platform/process.h"
#include "win32/os_access_win32/wide_text.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const DWORD linger_ms = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
  std::vector<std::string> arguments;
  for (int i = 3; i < argc; ++i) arguments.push_back(zelko::WideToUtf8(argv[i]));
  if (const std::error_code ec = zelko::StartDetachedProcess(argv[2], arguments)) {
    return static_cast<int>(ec.value());
  }
  ::Sleep(linger_ms);
  return 0;
}
