#include "app/application.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

#include "app/manual_peer_hooks.h"
#include "app/tray_menu_model.h"
#include "clipboard/access_key_registry.h"
#include "clipboard/clipboard_instance.h"
#include "common/logging.h"
#include "common/thread_pool.h"
#include "config/config_manager.h"
#include "discovery/lan_discovery_service.h"
#include "platform/start_at_login.h"
#include "sync/clipboard_sync_manager.h"

namespace zelko {

namespace {

void FlushLog() { spdlog::default_logger()->flush(); }

}  // namespace

Application::Application(AppEnvironment environment) : env_(std::move(environment)) {}

// Only tests destroy an application (the program leaves it to the process end). The pool goes
// right after sync: its jobs (reads, checks, installs) reach the clipboard, the update manager
// and the window.
Application::~Application() {
  manual_peers_.reset();
  discovery_.reset();
  sync_.reset();
  pool_.reset();
  clipboard_.reset();
  window_.reset();
  updates_.reset();
  config_.reset();
  access_keys_.reset();
}

int Application::Run() {
  if (!CreateAndInitializeGlobals()) {
    LOG_ERROR("MAIN: CreateAndInitializeGlobals failed!");
    FlushLog();
    return -1;
  }
  if (config_->IsFirstRun()) config_->SetLink(kFirstRunLink);

  window_->Tick.Connect([this] { access_keys_->Sweep(clipboard_->GetSequenceNumber()); });
  window_->PostTickPeriod(kTickPeriodMs);
  config_->CodeChanged.Connect([this] { OnCodeChanged(); });
  // Read again while linking runs: no restart needed for the list.
  config_->PeersChanged.Connect([this] { manual_peers_->Reload(); });
  updates_->ShutdownRequested.Connect([this] {
    LOG_WARN("MAIN: updater request to shutdown app");
    window_->PostCloseRequest();
  });
  updates_->CheckFinished.Connect(
      [this](CheckOutcome outcome) { window_->PostCheckFinished(outcome); });

  if (!config_->GetCode().empty()) {
    if (!StartLinking()) {
      FlushLog();
      return -1;
    }
  } else {
    // Runs its own loop until closed; OK stores the PIN and so starts linking.
    window_->OpenConfigureDialog();
  }

  // A close requested from inside the start-up dialog has already ended its loop.
  window_->RunEventLoop();

  Stop();
  return 0;
}

bool Application::CreateAndInitializeGlobals() {
  pool_ = std::make_unique<ThreadPool>(std::max(1u, std::thread::hardware_concurrency()));
  access_keys_ = std::make_unique<AccessKeyRegistry>();
  config_ = std::make_unique<ConfigManager>(*env_.settings, env_.computer_name);
  if (!config_->Initialize()) {
    LOG_ERROR("CreateAndInitializeGlobals: Unable to initialize config manager!");
    return false;
  }
  updates_ = env_.update_settings
                 ? std::make_unique<AppUpdateManager>(*pool_, *env_.update_settings)
                 : std::make_unique<AppUpdateManager>(*pool_);
  if (!updates_->Initialize()) {
    LOG_ERROR("CreateAndInitializeGlobals: Unable to initialize update manager!");
    return false;
  }
  TrayActions actions;
  actions.menu_state = [this] { return CurrentMenuState(); };
  actions.check_updates = [this] { updates_->CheckUpdate(); };
  actions.install_update = [this] { updates_->DoUpdate(); };
  actions.update_release_notes = [this] { return updates_->GetUpdateInfo().release_notes_link; };
  actions.set_start_at_login = [](bool enable) { return SetStartAtLogin(enable); };
  actions.manual_peer_problems = [this] {
    return manual_peers_ ? DescribeManualPeerProblems(manual_peers_->Statuses()) : std::string();
  };
  actions.own_key_code = [this] {
    return sync_ && sync_->identity() ? ShortCode(sync_->identity()->fingerprint()) : std::string();
  };
  actions.older_peers_refused = [this] { return sync_ && sync_->GetRefusedUnverifiedPeers() > 0; };
  window_ = env_.shell->MakeWindow(*config_, std::move(actions));
  if (!window_ || !window_->Initialize()) {
    LOG_ERROR("CreateAndInitializeGlobals: Unable to initialize window!");
    return false;
  }
  clipboard_ = env_.shell->MakeClipboard(*pool_, *config_);
  if (!clipboard_ || !clipboard_->Initialize()) {
    LOG_ERROR("CreateAndInitializeGlobals: Unable to initialize system clipboard!");
    return false;
  }
  SyncEnvironment sync = env_.sync;
  sync.config = config_.get();
  sync.clipboard = clipboard_.get();
  sync.access_keys = access_keys_.get();
  sync.self_system = env_.shell->self_system();
  sync_ = std::make_unique<ClipboardSyncManager>(std::move(sync));
  discovery_ = std::make_unique<LanDiscoveryService>(*env_.mdns, *sync_, *config_);
  manual_peers_ = std::make_unique<ManualPeerProber>(
      ManualPeerHooksFor(*sync_, [config = config_.get()] { return config->GetPeerAddresses(); }));
  return true;
}

TrayMenuState Application::CurrentMenuState() const {
  TrayMenuState state;
  state.active_peers = TrayPeersFrom(sync_->GetPeerStats());
  state.start_at_login = IsStartAtLoginEnabled();
  state.update_state = updates_->GetState();
  state.update_version = updates_->GetUpdateInfo().version;
  return state;
}

bool Application::StartLinking() {
  if (!sync_->Start()) {
    LOG_ERROR("MAIN: Failed to start clipboard sync service");
    return false;
  }
  if (!discovery_->Start()) {
    LOG_ERROR("MAIN: Failed to start LAN discovery service");
    return false;
  }
  manual_peers_->Start();
  LOG_INFO("MAIN: Sync manager and LDS have been started!");
  return true;
}

// Runs on the thread that stored the PIN: the UI thread, inside the Configure dialog.
void Application::OnCodeChanged() {
  LOG_WARN("MAIN: PIN code changed");
  if (sync_->IsRunning()) {
    window_->ShowWarning("PIN Code Changed",
                         "The linking has been established, the new PIN code will affect in the "
                         "next run!");
    return;
  }
  LOG_WARN("MAIN: Got the PIN code, now we should start the core components!");
  if (!StartLinking()) window_->PostCloseRequest();
}

void Application::Stop() {
  LOG_WARN("MAIN: about to stop and exit...");
  manual_peers_->Stop();
  discovery_->Stop();  // withdraws the announcement while the server still answers
  // A peer's write may be inside a clipboard call that waits for the UI thread (on Windows,
  // emptying a clipboard whose owner window lives here): the stop, which waits for that write,
  // must leave the UI thread free to answer.
  window_->RunWhileAnswering([this] {
    if (sync_->IsRunning()) sync_->Stop();
  });
  env_.shell->StopClipboard(*clipboard_);
  LOG_WARN("MAIN: Bye bye.");
  FlushLog();
}

}  // namespace zelko
