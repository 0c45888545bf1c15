#pragma once

// The platform's side of the application: the tray window on the UI thread and the factories
// for the pieces the start order builds between the core's own objects (the window needs the
// configuration and the tray's actions; the clipboard needs the pool and the configuration).

#include <functional>
#include <memory>
#include <string>

#include "app/tray_actions.h"
#include "common/peer_system.h"
#include "common/signal.h"
#include "update/app_update_manager.h"

namespace zelko {

class ClipboardInstance;
class ConfigManager;
class ThreadPool;

// The UI-thread object: tray, tick timer, dialogs, message boxes and the event loop. Every
// Post* may be called from any thread; the rest runs on the UI thread.
class AppWindow {
 public:
  virtual ~AppWindow() = default;

  virtual bool Initialize() = 0;

  // Ends the event loop (nested dialog loops included) through the normal stop.
  virtual void PostCloseRequest() = 0;
  // 0 stops the tick.
  virtual void PostTickPeriod(int period_ms) = 0;
  // Tells the user what a check they asked for found.
  virtual void PostCheckFinished(CheckOutcome outcome) = 0;

  // Runs the Configure dialog modally unless it is already open; its OK stores the PIN.
  virtual void OpenConfigureDialog() = 0;
  // A message box without owner, with a warning icon and an OK button; returns when closed.
  virtual void ShowWarning(const std::string& title, const std::string& text) = 0;

  // Runs the event loop until a close request, unless one has already been handled.
  virtual void RunEventLoop() = 0;
  // Runs `work` to its end while the UI thread keeps answering what other threads send it
  // (after the event loop ended). Where another thread's clipboard call waits for the UI
  // thread, stopping that thread from the UI thread must go through here.
  virtual void RunWhileAnswering(const std::function<void()>& work) { work(); }
  // True once a close request has been handled (the event loops were told to end).
  virtual bool close_requested() const = 0;

  // Emitted on the UI thread at the period last posted.
  Signal<> Tick;
};

class AppShell {
 public:
  virtual ~AppShell() = default;

  // What this computer tells its peers it runs.
  virtual PeerSystem self_system() const = 0;

  // Called once each, in this order, from the start order; the results are initialised by the
  // application.
  virtual std::unique_ptr<AppWindow> MakeWindow(ConfigManager& config, TrayActions actions) = 0;
  virtual std::unique_ptr<ClipboardInstance> MakeClipboard(ThreadPool& pool,
                                                           ConfigManager& config) = 0;
  // Ends what the clipboard runs beyond its instance, after sync has stopped (on Linux the
  // remote files are unmounted).
  virtual void StopClipboard(ClipboardInstance& clipboard) = 0;
};

}  // namespace zelko
