#include <cstdio>
#include <string_view>

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view argument = argv[i];
    if (argument == L"--version") {
      std::printf("zelko %s\n", ZELKO_VERSION);
      return 0;
    }
    if (argument == L"--help") {
      std::printf("Usage: zelko [--version] [--help]\n");
      return 0;
    }
  }
  std::fprintf(stderr, "zelko: the Windows tray program is not part of this build yet\n");
  return 1;
}
