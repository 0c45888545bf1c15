// A sync server for tests written in other languages: a manager with an in-memory clipboard on
// a free loopback port. Prints "PORT <n>", then, whenever a subscriber arrives, announces a text,
// a file list (a folder, a 5,000,000-byte file whose byte i is i % 251, and the same file under
// a name that is not UTF-8: "caf" 0xE9 ".txt"). Each line read from standard input announces
// another text ("more <n>"). Exits when its standard input closes. Arguments: the PIN (1234),
// then "on" or "off": whether computers that cannot pair (older peers, as the tests written in
// other languages are) may link (on).

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "clipboard/simple_file_data_provider.h"
#include "common/thread_pool.h"
#include "config/memory_settings.h"
#include "support/memory_clipboard.h"
#include "sync/clipboard_sync_manager.h"
#include "temp_dir.h"

using namespace zelko;

int main(int argc, char** argv) {
  std::string pin = argc > 1 ? argv[1] : "1234";
  const bool link_unverified = argc <= 2 || std::string(argv[2]) != "off";
  // Standard output carries only the port line.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("main"));
  testing::TempDir dir;
  {
    std::string body(5'000'000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    std::ofstream(dir.path() / "body.bin", std::ios::binary)
        .write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  ThreadPool pool(2);
  testing::MemorySettings settings;
  ConfigManager config(settings, "independent");
  config.SetCode(pin);
  config.SetLink(kLinkText | kLinkImage | kLinkFile | kLinkAudio);
  config.SetLinkUnverified(link_unverified);
  testing::MemoryClipboard clipboard;
  AccessKeyRegistry keys;
  SyncEnvironment env;
  env.config = &config;
  env.clipboard = &clipboard;
  env.access_keys = &keys;
  env.port = 0;
  env.listen_address = "127.0.0.1";
  env.computer_name = "independent";
  env.user_name = "tester";
  env.self_system = PeerSystem::kLinux;
  {
    ClipboardSyncManager manager(env);
    if (!manager.Start()) return 1;
    std::cout << "PORT " << manager.GetServerPort() << std::endl;

    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::thread input([&] {
      std::string line;
      while (std::getline(std::cin, line)) ++asked;
      stop = true;
    });
    int served = 0;
    int announced = 0;
    while (!stop) {
      while (announced < asked) {
        ++announced;
        clipboard.Emit(
            {0, 1700000100, "", CBTextData{"more " + std::to_string(announced), "", ""}});
      }
      if (!clipboard.WaitForObserversAdded(served + 1, std::chrono::milliseconds(200))) {
        continue;
      }
      ++served;
      // Raw 8-bit RTF and UTF-8 markup: both must reach the peer in the form it reads.
      clipboard.Emit(
          {0, 1700000000, "",
           CBTextData{"hello from zelko", "{\\rtf1 caf\xE9}", "<p>caf\xC3\xA9 \xE2\x9C\x93</p>"}});
      CBFileList files;
      files.push_back({"folder", 0, 0x10, 0, 0, 0, true, false, nullptr});
      files.push_back({"folder\\body.bin", 5'000'000, 0x20, 1, 2, 3, false, true,
                       std::make_shared<SimpleFileDataProvider>(pool, dir.path() / "body.bin")});
      files.push_back({"folder\\caf\xE9.txt", 5'000'000, 0x20, 1, 2, 3, false, true,
                       std::make_shared<SimpleFileDataProvider>(pool, dir.path() / "body.bin")});
      clipboard.Emit({0, 1700000001, "", files});
    }
    input.join();
    manager.Stop();
  }
  return 0;
}
