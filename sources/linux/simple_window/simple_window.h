#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>

#include "common/signal.h"
#include "linux/simple_window/tray_menu.h"

class QSystemTrayIcon;
class QDialog;

namespace zelko {

class ConfigManager;

// What the tray needs from the rest of the program, wired by the application at start-up.
struct TrayActions {
  std::function<TrayMenuState()> menu_state;
  std::function<void()> check_updates;   // only called while the update state is idle
  std::function<void()> install_update;  // "Install Update" in the update dialog
  std::function<std::string()> update_release_notes;
  std::function<bool(bool)> set_start_at_login;
};

// The UI-thread object: tray icon and menu, the tick timer, the dialogs, and the safe way for
// other threads to reach the UI thread (every Post* may be called from any thread).
class SimpleWindow : public QObject {
  Q_OBJECT
 public:
  enum class DialogKind { kAbout, kConfigure, kUpdate };

  SimpleWindow(ConfigManager& config, TrayActions actions);
  ~SimpleWindow() override;

  bool Initialize();

  void PostCloseRequest();
  void PostTickPeriod(int period_ms);
  void PostCheckFinished(int outcome);

  // Runs the dialog modally unless it is already open (then nothing happens).
  void OpenDialog(DialogKind kind);
  QDialog* OpenDialogHandle(DialogKind kind) const;

  // Builds and shows the tray menu at the cursor; the chosen command runs after it closed.
  void ShowTrayMenu();
  void RunCommand(std::int64_t command);

  QSystemTrayIcon* tray_icon() const { return tray_.get(); }
  // True once a close request has been handled (the event loops were told to end).
  bool close_requested() const { return close_requested_; }

  Signal<> Tick;

 Q_SIGNALS:
  // Emitted (on the UI thread) just before the program leaves its event loop.
  void Closing();

 private:
  void SetTickPeriod(int period_ms);
  void ShowCheckFinished(int outcome);

  ConfigManager& config_;
  TrayActions actions_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QTimer tick_timer_;
  QPointer<QDialog> about_, configure_, update_;
  std::unique_ptr<TrayMenuImages> images_;
  bool close_requested_ = false;
};

inline constexpr char kTrayTooltip[] = "Zelko for Linux";

}  // namespace zelko
