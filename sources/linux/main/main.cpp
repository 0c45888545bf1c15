// Program entry: one instance per user session, the log, the process-wide objects in a fixed
// order, the event loop, and the stop in a fixed order.

#include <sys/signalfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "clipboard/access_key_registry.h"
#include "common/logging.h"
#include "common/thread_pool.h"
#include "config/config_manager.h"
#include "discovery/lan_discovery_service.h"
#include "discovery/mdns_service.h"
#include "linux/clipboard_qt/clipboard_instance_qt.h"
#include "linux/main/logging_setup.h"
#include "linux/main/single_instance.h"
#include "linux/os_access/avahi_mdns_service.h"
#include "linux/simple_window/simple_window.h"
#include "platform/os_access.h"
#include "sync/clipboard_sync_manager.h"
#include "sync/malloc_tuning.h"
#include "update/app_update_manager.h"

namespace zelko {
namespace {

// The process-wide objects. Created once on the UI thread in this order and never destroyed:
// worker threads may use them until the process ends.
struct Globals {
  AvahiMDNSService* mdns = nullptr;
  ThreadPool* pool = nullptr;
  AccessKeyRegistry* access_keys = nullptr;
  ConfigManager* config = nullptr;
  AppUpdateManager* updates = nullptr;
  SimpleWindow* window = nullptr;
  ClipboardInstanceQt* clipboard = nullptr;
  ClipboardSyncManager* sync = nullptr;
  LanDiscoveryService* discovery = nullptr;
};

Globals g;

TrayMenuState CurrentMenuState() {
  TrayMenuState state;
  for (const PeerStats& stats : g.sync->GetPeerStats()) {
    if (stats.active_streams <= 0) continue;
    state.active_peers.push_back({stats.user_name, stats.address, stats.sent, stats.received,
                                  static_cast<int>(stats.system)});
  }
  state.start_at_login = IsStartAtLoginEnabled();
  state.update_state = static_cast<int>(g.updates->GetState());
  state.update_version = g.updates->GetUpdateInfo().version;
  return state;
}

bool CreateAndInitializeGlobals() {
  g.pool = new ThreadPool(std::max(1u, std::thread::hardware_concurrency()));
  g.access_keys = new AccessKeyRegistry();
  g.config = new ConfigManager(DefaultSettingsStore(), GetComputerNameUtf8());
  if (!g.config->Initialize()) {
    LOG_ERROR("CreateAndInitializeGlobals: Unable to initialize config manager!");
    return false;
  }
  g.updates = new AppUpdateManager(*g.pool);
  if (!g.updates->Initialize()) {
    LOG_ERROR("CreateAndInitializeGlobals: Unable to initialize update manager!");
    return false;
  }
  TrayActions actions;
  actions.menu_state = CurrentMenuState;
  actions.check_updates = [] { g.updates->CheckUpdate(); };
  actions.install_update = [] { g.updates->DoUpdate(); };
  actions.update_release_notes = [] { return g.updates->GetUpdateInfo().release_notes_link; };
  actions.set_start_at_login = [](bool enable) { return SetStartAtLogin(enable); };
  g.window = new SimpleWindow(*g.config, std::move(actions));
  if (!g.window->Initialize()) {
    LOG_ERROR("CreateAndInitializeGlobals: Unable to initialize window!");
    return false;
  }
  g.clipboard = new ClipboardInstanceQt(*g.pool, *g.config);
  if (!g.clipboard->Initialize()) {
    LOG_ERROR("CreateAndInitializeGlobals: Unable to initialize system clipboard!");
    return false;
  }
  SyncEnvironment env;
  env.config = g.config;
  env.clipboard = g.clipboard;
  env.access_keys = g.access_keys;
  g.sync = new ClipboardSyncManager(std::move(env));
  g.discovery = new LanDiscoveryService(*g.sync, *g.config);
  return true;
}

// Started on the UI thread when the PIN is stored (at start-up or from the Configure dialog).
void OnCodeChanged() {
  LOG_WARN("MAIN: PIN code changed");
  if (g.sync->IsRunning()) {
    QMessageBox::warning(
        nullptr, QStringLiteral("PIN Code Changed"),
        QStringLiteral("The linking has been established, the new PIN code will affect in the "
                       "next run!"));
    return;
  }
  LOG_WARN("MAIN: Got the PIN code, now we should start the core components!");
  if (!g.sync->Start()) {
    LOG_ERROR("MAIN: Failed to start clipboard sync service");
    g.window->PostCloseRequest();
    return;
  }
  if (!g.discovery->Start()) {
    LOG_ERROR("MAIN: Failed to start LAN discovery service");
    g.window->PostCloseRequest();
    return;
  }
  LOG_INFO("MAIN: Sync manager and LDS have been started!");
}

// Qt aborts the process when it cannot reach the display; ask first and say why instead.
bool HaveGraphicalSession() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) return true;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool ok = connection && xcb_connection_has_error(connection) == 0;
  if (connection) xcb_disconnect(connection);
  return ok;
}

// SIGTERM and SIGINT end the program through the normal stop, on the UI thread.
void RouteStopSignalsToTheWindow() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, [fd] {
    signalfd_siginfo info{};
    while (::read(fd, &info, sizeof(info)) == sizeof(info)) {
    }
    g.window->PostCloseRequest();
  });
}

}  // namespace
}  // namespace zelko

int main(int argc, char** argv) {
  using namespace zelko;
  ApplySyncMallocSettings();  // before any large buffer exists
  // Termination requests are read from a signalfd on the UI thread, so they must be blocked
  // before the first thread (the log's flusher) starts: every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const std::string computer = GetComputerNameUtf8();
  auto lock = SingleInstanceLock::Acquire(SingleInstanceLockPath(computer));
  if (lock.held_elsewhere) return 0;  // another instance runs; its log stays untouched
  if (!lock.lock) {
    std::fprintf(stderr, "zelko: %s\n", lock.error.c_str());
    // Whether another instance runs is unknown here: add to the log, never empty it.
    SetupLogging(DefaultLogPath(), LogStart::kAppend);
    LOG_ERROR("MAIN: {}", lock.error);
    spdlog::default_logger()->flush();
    return -1;
  }

  if (!HaveGraphicalSession()) {
    std::fprintf(stderr,
                 "zelko: no graphical session found (DISPLAY or WAYLAND_DISPLAY must name a "
                 "running desktop session); Zelko runs in the tray of a desktop session.\n");
    return 1;
  }

  SetupLogging(DefaultLogPath());

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Zelko"));
  QApplication::setQuitOnLastWindowClosed(false);

  g.mdns = new AvahiMDNSService();
  InstallmDNSService(g.mdns);

  if (!CreateAndInitializeGlobals()) {
    LOG_ERROR("MAIN: CreateAndInitializeGlobals failed!");
    spdlog::default_logger()->flush();
    return -1;
  }
  if (g.config->IsFirstRun()) g.config->SetLink(kFirstRunLink);

  g.window->Tick.Connect([] { g.access_keys->Sweep(g.clipboard->GetSequenceNumber()); });
  g.window->PostTickPeriod(5000);
  g.config->CodeChanged.Connect(OnCodeChanged);
  g.updates->ShutdownRequested.Connect([] {
    LOG_WARN("MAIN: updater request to shutdown app");
    g.window->PostCloseRequest();
  });
  g.updates->CheckFinished.Connect([](int outcome) { g.window->PostCheckFinished(outcome); });
  RouteStopSignalsToTheWindow();

  if (!g.config->GetCode().empty()) {
    if (!g.sync->Start()) {
      LOG_ERROR("MAIN: Failed to start clipboard sync service");
      spdlog::default_logger()->flush();
      return -1;
    }
    if (!g.discovery->Start()) {
      LOG_ERROR("MAIN: Failed to start LAN discovery service");
      spdlog::default_logger()->flush();
      return -1;
    }
    LOG_INFO("MAIN: Sync manager and LDS have been started!");
  } else {
    // Runs its own loop until closed; OK stores the PIN and so starts linking.
    g.window->OpenDialog(SimpleWindow::DialogKind::kConfigure);
  }

  // A close requested from inside the start-up dialog has already ended its loop.
  if (!g.window->close_requested()) QApplication::exec();

  LOG_WARN("MAIN: about to stop and exit...");
  g.discovery->Stop();
  if (g.sync->IsRunning()) g.sync->Stop();
  g.clipboard->Stop();  // unmounts the remote files
  LOG_WARN("MAIN: Bye bye.");
  spdlog::default_logger()->flush();
  return 0;
}
