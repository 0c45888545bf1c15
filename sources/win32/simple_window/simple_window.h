#pragma once

#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/app_shell.h"
#include "win32/simple_window/tray_menu.h"

namespace zelko {

class ConfigManager;

// Messages of the hidden window; the program posts them, never sends them.
inline constexpr UINT WM_TRAY_NOTIFY = WM_USER + 11;
inline constexpr UINT WM_TRAY_COMMAND = WM_USER + 12;
inline constexpr UINT WM_SET_TICK_PERIOD = WM_USER + 13;

inline constexpr wchar_t kWindowClassName[] = L"ZelkoWin32Class";
inline constexpr wchar_t kWindowName[] = L"ZelkoWin32HWND";
inline constexpr UINT kTrayIconId = 0x7A656C6B;            // "zelk"
inline constexpr UINT_PTR kTickTimerId = 0x5449434B;       // "TICK"
inline constexpr UINT_PTR kTrayRetryTimerId = 0x54524159;  // "TRAY"
// At sign-in the program may start before the shell's notification area: a tray icon the shell
// refused is offered again this often until it is taken.
inline constexpr UINT kTrayRetryMs = 2000;
inline constexpr wchar_t kTrayTooltip[] = L"Zelko for Windows";

// The UI-thread object: the hidden window (never shown) that receives the clipboard's change
// notifications, owns the tray icon and menu, runs the tick timer and the dialogs, and through
// which other threads reach the UI thread (every Post* may be called from any thread).
class SimpleWindow : public AppWindow {
 public:
  enum class DialogKind { kAbout, kConfigure, kUpdate };

  SimpleWindow(HINSTANCE instance, ConfigManager& config, TrayActions actions);
  ~SimpleWindow() override;
  SimpleWindow(const SimpleWindow&) = delete;
  SimpleWindow& operator=(const SimpleWindow&) = delete;

  bool Initialize() override;

  void PostCloseRequest() override;
  void PostTickPeriod(int period_ms) override;
  void PostCheckFinished(CheckOutcome outcome) override;
  void OpenConfigureDialog() override { OpenDialog(DialogKind::kConfigure); }
  void ShowWarning(const std::string& title, const std::string& text) override;
  void RunEventLoop() override;
  // Runs `work` on a thread of its own while this thread handles messages (those sent from other
  // threads included) until the work is done.
  void RunWhileAnswering(const std::function<void()>& work) override;
  bool close_requested() const override { return close_requested_; }

  // Called on every change of the clipboard from now on (the clipboard instance is made after
  // the window, with its handle); the content present at start is not reported. UI thread.
  void SetClipboardChanged(std::function<void()> changed) {
    clipboard_changed_ = std::move(changed);
  }

  // Runs the dialog modally unless it is already open (then nothing happens).
  void OpenDialog(DialogKind kind);
  HWND OpenDialogHandle(DialogKind kind) const;

  // Builds and shows the tray menu at the cursor; the chosen command runs after it closed.
  void ShowTrayMenu();
  void RunCommand(std::int64_t command);

  HWND window() const { return window_.load(); }
  HINSTANCE instance() const { return instance_; }
  // The application icon drawn at the system's small and large icon sizes.
  HICON small_icon() const { return small_icon_; }
  HICON large_icon() const { return large_icon_; }
  ConfigManager& config() const { return config_; }
  const TrayActions& actions() const { return actions_; }
  // Where the dialogs keep their handles while they run.
  HWND& DialogSlot(DialogKind kind);

  // The tray icon's calls to the shell go through `call` in place of Shell_NotifyIconW, and a
  // refused icon is offered again every `retry_ms`: lets tests play a shell that is not up yet.
  // Before Initialize.
  using NotifyIconCall = std::function<bool(DWORD message, NOTIFYICONDATAW& data)>;
  void SetNotifyIconForTesting(NotifyIconCall call, UINT retry_ms) {
    notify_icon_ = std::move(call);
    tray_retry_ms_ = retry_ms;
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // True when the message was handled.
  bool HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void OnCreate(HWND window);
  void OnDestroy();
  void Close();
  void ShowCheckFinished(CheckOutcome outcome);
  void SetTickPeriod(UINT period_ms);
  // Puts the icon in the notification area; while the shell refuses it, tries again on a timer.
  void AddTrayIcon();
  bool NotifyIcon(DWORD message, NOTIFYICONDATAW& data);

  const HINSTANCE instance_;
  ConfigManager& config_;
  TrayActions actions_;
  std::function<void()> clipboard_changed_;
  // Read by other threads to post to the window; cleared while it is destroyed.
  std::atomic<HWND> window_{nullptr};
  // Sent by the shell when the notification area is made anew (the icon must be added again).
  UINT taskbar_created_ = 0;
  bool class_registered_ = false;
  HWND next_viewer_ = nullptr;
  HWND about_ = nullptr;
  HWND configure_ = nullptr;
  HWND update_ = nullptr;
  bool viewer_ready_ = false;
  UINT_PTR tick_timer_ = 0;
  HICON small_icon_ = nullptr;
  HICON large_icon_ = nullptr;
  NotifyIconCall notify_icon_;
  UINT tray_retry_ms_ = kTrayRetryMs;
  UINT_PTR tray_retry_timer_ = 0;
  int tray_add_failures_ = 0;  // since the icon was last in place
  TrayMenuImages images_;
  bool close_requested_ = false;
};

}  // namespace zelko
