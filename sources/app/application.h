#pragma once

// The program's spine, the same on every platform: builds the process-wide objects in a fixed
// order, wires them, starts linking as soon as a PIN is known, runs the event loop and stops in
// a fixed order. The platform's entry point hands it the pieces only it can build.

#include <memory>
#include <optional>
#include <string>

#include "app/app_shell.h"
#include "config/config_value.h"
#include "sync/sync_environment.h"
#include "update/app_update_manager.h"

namespace zelko {

class AccessKeyRegistry;
class ClipboardInstance;
class ClipboardSyncManager;
class ConfigManager;
class LanDiscoveryService;
class ManualPeerProber;
class ThreadPool;
class mDNSService;

struct AppEnvironment {
  AppShell* shell = nullptr;
  mDNSService* mdns = nullptr;  // the DNS-SD adapter; must outlive the application
  SettingsStore* settings = nullptr;
  std::string computer_name;  // decrypts the stored PIN
  // Where updates come from; unset: the deployment file.
  std::optional<AppUpdateSettings> update_settings;
  // The sync manager's port, listen address and names; the application fills in its objects
  // and the shell's system kind.
  SyncEnvironment sync;
};

class Application {
 public:
  // The access keys of older clipboard contents are swept at this period.
  static constexpr int kTickPeriodMs = 5000;

  explicit Application(AppEnvironment environment);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // From start-up to the end of the stop, on the UI thread. Returns the exit code: 0 after a
  // normal stop, -1 when an object fails to initialise or linking with a stored PIN refuses to
  // start.
  int Run();

  // Null until built.
  ConfigManager* config() const { return config_.get(); }
  ClipboardSyncManager* sync() const { return sync_.get(); }
  AppUpdateManager* updates() const { return updates_.get(); }
  AccessKeyRegistry* access_keys() const { return access_keys_.get(); }

 private:
  bool CreateAndInitializeGlobals();
  TrayMenuState CurrentMenuState() const;
  // Starts the sync manager, then the discovery service; false (and the line of the one that
  // refused) as soon as one refuses. The sync manager already started is not stopped.
  bool StartLinking();
  void OnCodeChanged();
  void Stop();

  AppEnvironment env_;
  std::unique_ptr<ThreadPool> pool_;
  std::unique_ptr<AccessKeyRegistry> access_keys_;
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<AppUpdateManager> updates_;
  std::unique_ptr<AppWindow> window_;
  std::unique_ptr<ClipboardInstance> clipboard_;
  std::unique_ptr<ClipboardSyncManager> sync_;
  std::unique_ptr<LanDiscoveryService> discovery_;
  std::unique_ptr<ManualPeerProber> manual_peers_;
};

}  // namespace zelko
