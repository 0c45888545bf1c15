// Stores the PIN, the peer addresses and the shared kinds in the settings of the Windows
// program, through the program's own settings classes, as its Configure dialog would: the stored
// PIN is enciphered with this computer's name, so only a tool running on the same (simulated)
// computer can write one the program reads back.
//
//   zelko_test_configure.exe PIN PEERS
//
// Prints "configured <computer name>" and exits 0, or names what failed and exits 1.

#include <cstdio>
#include <string>

#include "config/config_manager.h"
#include "platform/settings_store.h"
#include "platform/system_names.h"
#include "win32/os_access_win32/wide_text.h"

int wmain(int argc, wchar_t** argv) {
  using namespace zelko;
  if (argc != 3) {
    std::fprintf(stderr, "usage: zelko_test_configure PIN PEERS\n");
    return 2;
  }
  const std::string computer = GetComputerNameUtf8();
  if (computer.empty()) {
    std::fprintf(stderr, "zelko_test_configure: no computer name\n");
    return 1;
  }
  SettingsStore& store = DefaultSettingsStore();
  ConfigManager config(store, computer);
  if (!config.Initialize()) {
    std::fprintf(stderr, "zelko_test_configure: the settings cannot be read\n");
    return 1;
  }
  config.SetCode(WideToUtf8(argv[1]));
  config.SetPeerAddresses(WideToUtf8(argv[2]));
  config.SetLink(kLinkText | kLinkImage | kLinkFile);

  // Read back through a second manager, as the program will at its start.
  ConfigManager check(store, computer);
  if (!check.Initialize() || check.IsFirstRun() || check.GetCode() != WideToUtf8(argv[1]) ||
      check.GetLink() != (kLinkText | kLinkImage | kLinkFile)) {
    std::fprintf(stderr, "zelko_test_configure: the settings did not read back\n");
    return 1;
  }
  std::printf("configured %s peers=%s\n", computer.c_str(), check.GetPeerAddresses().c_str());
  return 0;
}
