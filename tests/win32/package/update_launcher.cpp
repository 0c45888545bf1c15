// Plays the program during an update, installed in place of zelko.exe: starts the downloaded
// installer as the update flow does (LaunchInstaller with the feed's argument template, the
// package under its own name), stays running for a while as the program does until it has
// closed, then exits.
//
//   update_launcher.exe LINGER_MS PACKAGE [ARGUMENT_TEMPLATE]

#include <windows.h>

#include <cwchar>
#include <string>

#include "update/sparkle.h"
#include "win32/os_access_win32/wide_text.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const DWORD linger_ms = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
  const std::string argument_template = argc > 3 ? zelko::WideToUtf8(argv[3]) : std::string();
  if (!sparkle::LaunchInstaller(zelko::WideToUtf8(argv[2]), argument_template)) return 1;
  ::Sleep(linger_ms);
  return 0;
}
