// One peer with an in-memory clipboard, for linking builds of different systems with each
// other.  usage: sync_link_peer PIN NAME [HOST PORT]
//
// Serves on a free loopback port and prints "PORT <n>". Given HOST and PORT, it asks that peer
// who it is and links with it, as for an address the user typed. Prints "SUBSCRIBED" when a
// peer follows this one, and "GOT <text>" for each text a peer places on its clipboard. Each
// line "copy <text>" read from standard input is copied here; it exits when the input closes.

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "config/memory_settings.h"
#include "support/memory_clipboard.h"
#include "sync/clipboard_sync_manager.h"

using namespace zelko;

namespace {
std::mutex output_mutex;
void Say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::cerr << "usage: sync_link_peer PIN NAME [HOST PORT]\n";
    return 2;
  }
  // Standard output carries only the lines above.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("main"));
  testing::MemorySettings settings;
  ConfigManager config(settings, argv[2]);
  config.SetCode(argv[1]);
  config.SetLink(kLinkText | kLinkImage | kLinkFile);
  testing::MemoryClipboard clipboard;
  AccessKeyRegistry keys;
  SyncEnvironment env;
  env.config = &config;
  env.clipboard = &clipboard;
  env.access_keys = &keys;
  env.port = 0;
  env.listen_address = "127.0.0.1";
  env.computer_name = argv[2];
  env.user_name = "tester";
#ifdef _WIN32
  env.self_system = PeerSystem::kWindows;
#else
  env.self_system = PeerSystem::kLinux;
#endif
  ClipboardSyncManager manager(env);
  if (!manager.Start()) return 1;
  Say("PORT " + std::to_string(manager.GetServerPort()));

  if (argc == 5) {
    const std::string host = argv[3];
    const int port = std::atoi(argv[4]);
    manager.AsyncQueryPeerAt(host, port, [&manager, host, port](auto description) {
      if (!description) {
        Say("UNANSWERED");
        return;
      }
      manager.NotifyNewPeerFound(description->peer_id, host, port, PeerSource::kManual);
    });
  }

  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    bool subscribed = false;
    std::size_t seen = 0;
    while (!stop) {
      if (!subscribed && clipboard.WaitForObserversAdded(1, std::chrono::milliseconds(0))) {
        subscribed = true;
        Say("SUBSCRIBED");
      }
      if (clipboard.WaitForTexts(seen + 1, std::chrono::milliseconds(50))) {
        const auto texts = clipboard.texts();
        for (; seen < texts.size(); ++seen) Say("GOT " + texts[seen].text);
      }
    }
  });

  std::string line;
  std::int32_t sequence = 0;
  while (std::getline(std::cin, line)) {
    if (line.rfind("copy ", 0) == 0) {
      clipboard.Emit({++sequence, 1700000000, "", CBTextData{line.substr(5), "", ""}});
    }
  }
  stop = true;
  watcher.join();
  manager.Stop();
  return 0;
}
