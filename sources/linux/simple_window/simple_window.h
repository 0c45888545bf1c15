#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/app_shell.h"
#include "linux/simple_window/tray_menu.h"

class QSystemTrayIcon;
class QDialog;

namespace zelko {

class ConfigManager;

// The UI-thread object: tray icon and menu, the tick timer, the dialogs, and the safe way for
// other threads to reach the UI thread (every Post* may be called from any thread).
class SimpleWindow : public QObject, public AppWindow {
  Q_OBJECT
 public:
  enum class DialogKind { kAbout, kConfigure, kUpdate };

  SimpleWindow(ConfigManager& config, TrayActions actions);
  ~SimpleWindow() override;

  bool Initialize() override;

  void PostCloseRequest() override;
  void PostTickPeriod(int period_ms) override;
  void PostCheckFinished(CheckOutcome outcome) override;
  void OpenConfigureDialog() override { OpenDialog(DialogKind::kConfigure); }
  void ShowWarning(const std::string& title, const std::string& text) override;
  void RunEventLoop() override;

  // Runs the dialog modally unless it is already open (then nothing happens).
  void OpenDialog(DialogKind kind);
  QDialog* OpenDialogHandle(DialogKind kind) const;

  // Builds and shows the tray menu at the cursor; the chosen command runs after it closed.
  void ShowTrayMenu();
  void RunCommand(std::int64_t command);

  QSystemTrayIcon* tray_icon() const { return tray_.get(); }
  // True once a close request has been handled (the event loops were told to end).
  bool close_requested() const override { return close_requested_; }

 Q_SIGNALS:
  // Emitted (on the UI thread) just before the program leaves its event loop.
  void Closing();

 private:
  void SetTickPeriod(int period_ms);
  void ShowCheckFinished(CheckOutcome outcome);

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
