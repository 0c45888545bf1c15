#include "win32/simple_window/simple_window.h"

#include <commctrl.h>
#include <shellapi.h>

#include <cwchar>
#include <thread>

#include "common/logging.h"
#include "config/config_manager.h"
#include "win32/os_access_win32/wide_text.h"
#include "win32/simple_window/dialogs.h"
#include "win32/simple_window/resource_ids.h"
#include "win32/simple_window/ui_task.h"

namespace zelko {

namespace {

// The application icon drawn for the size the system shows it at (its small or large icon
// metric, which follows the display's scale), not a 32-pixel one the shell shrinks or blurs.
HICON LoadApplicationIcon(HINSTANCE instance, bool small) {
  HICON icon = nullptr;
  if (SUCCEEDED(::LoadIconMetric(instance, MAKEINTRESOURCEW(IDI_APPLICATION_ICON),
                                 small ? LIM_SMALL : LIM_LARGE, &icon)) &&
      icon) {
    return icon;
  }
  // Common controls older than version 6 lack it: the same sizes, by the system's metrics.
  const int size = ::GetSystemMetrics(small ? SM_CXSMICON : SM_CXICON);
  return static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDI_APPLICATION_ICON),
                                         IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

}  // namespace

SimpleWindow::SimpleWindow(HINSTANCE instance, ConfigManager& config, TrayActions actions)
    : instance_(instance), config_(config), actions_(std::move(actions)) {}

// Only tests destroy a window object; the program leaves it to the process end.
SimpleWindow::~SimpleWindow() {
  if (HWND window = window_.load()) ::DestroyWindow(window);
  if (class_registered_) ::UnregisterClassW(kWindowClassName, instance_);
  if (small_icon_) ::DestroyIcon(small_icon_);
  if (large_icon_) ::DestroyIcon(large_icon_);
}

bool SimpleWindow::Initialize() {
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof(controls);
  // The link class for the SysLink controls of About and Software Update.
  controls.dwICC = ICC_STANDARD_CLASSES | ICC_LINK_CLASS;
  ::InitCommonControlsEx(&controls);
  small_icon_ = LoadApplicationIcon(instance_, true);
  large_icon_ = LoadApplicationIcon(instance_, false);
  taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &SimpleWindow::WindowProc;
  window_class.hInstance = instance_;
  window_class.hIcon = large_icon_;
  window_class.hIconSm = small_icon_;
  window_class.lpszClassName = kWindowClassName;
  if (!::RegisterClassExW(&window_class)) {
    LOG_ERROR("SimpleWindow: RegisterClassExW failed, error={}", ::GetLastError());
    return false;
  }
  class_registered_ = true;
  // Never visible: it exists for its messages.
  HWND window = ::CreateWindowExW(WS_EX_NOACTIVATE, kWindowClassName, kWindowName, WS_DISABLED, 0,
                                  0, 1, 1, nullptr, nullptr, instance_, this);
  if (!window) {
    LOG_ERROR("SimpleWindow: CreateWindowExW failed, error={}", ::GetLastError());
    return false;
  }
  window_ = window;
  return true;
}

LRESULT CALLBACK SimpleWindow::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<SimpleWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self) {
    if (message == WM_CREATE) self->OnCreate(window);
    if (self->HandleMessage(message, wparam, lparam)) return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

void SimpleWindow::OnCreate(HWND window) {
  window_ = window;
  // Joining delivers WM_DRAWCLIPBOARD at once, before the next viewer is known and before
  // viewer_ready_: the content present at start-up is neither read nor passed on.
  next_viewer_ = ::SetClipboardViewer(window);
  AddTrayIcon();
  viewer_ready_ = true;
}

bool SimpleWindow::NotifyIcon(DWORD message, NOTIFYICONDATAW& data) {
  return notify_icon_ ? notify_icon_(message, data) : ::Shell_NotifyIconW(message, &data) != FALSE;
}

void SimpleWindow::AddTrayIcon() {
  HWND window = window_.load();
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = kTrayIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = WM_TRAY_NOTIFY;
  data.hIcon = small_icon_;  // the notification area shows small icons
  std::wcsncpy(data.szTip, kTrayTooltip, std::size(data.szTip) - 1);
  // A busy shell may time out on an add it carries out all the same: when an add is tried again,
  // an icon the shell will modify is in place.
  if (NotifyIcon(NIM_ADD, data) || (tray_add_failures_ > 0 && NotifyIcon(NIM_MODIFY, data))) {
    if (tray_retry_timer_ != 0) {
      ::KillTimer(window, tray_retry_timer_);
      tray_retry_timer_ = 0;
    }
    if (tray_add_failures_ > 0) {
      LOG_INFO("SimpleWindow: the tray icon is in place after {} refusals", tray_add_failures_);
    }
    tray_add_failures_ = 0;
    return;
  }
  // Without its icon the program can be neither configured nor closed: at sign-in the shell
  // may not be up yet, so the icon is offered again until it is taken. The log hears of the
  // first refusal and then of every 30th (once a minute at the usual pace).
  const DWORD error = ::GetLastError();
  if (++tray_add_failures_ % 30 == 1) {
    LOG_WARN(
        "SimpleWindow: Shell_NotifyIconW failed, error={} ({} times); trying again every {} ms",
        error, tray_add_failures_, tray_retry_ms_);
  }
  if (tray_retry_timer_ == 0 && window) {
    tray_retry_timer_ = ::SetTimer(window, kTrayRetryTimerId, tray_retry_ms_, nullptr);
  }
}

bool SimpleWindow::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      return true;
    case WM_DRAWCLIPBOARD:
      if (viewer_ready_ && clipboard_changed_) clipboard_changed_();  // queues a read, returns
      if (next_viewer_) ::SendMessageW(next_viewer_, message, wparam, lparam);
      return true;
    case WM_CHANGECBCHAIN:
      if (reinterpret_cast<HWND>(wparam) == next_viewer_) {
        next_viewer_ = reinterpret_cast<HWND>(lparam);
      } else if (next_viewer_) {
        ::SendMessageW(next_viewer_, message, wparam, lparam);
      }
      return true;
    case WM_TIMER:
      if (wparam == kTickTimerId) Tick.Emit();
      if (wparam == kTrayRetryTimerId && tray_retry_timer_ != 0) AddTrayIcon();
      return true;
    case WM_SET_TICK_PERIOD:
      SetTickPeriod(static_cast<UINT>(wparam));
      return true;
    case WM_TRAY_NOTIFY:
      // Either button opens the menu, on release.
      if (LOWORD(lparam) == WM_LBUTTONUP || LOWORD(lparam) == WM_RBUTTONUP) ShowTrayMenu();
      return true;
    case WM_TRAY_COMMAND:
      RunCommand(static_cast<std::int64_t>(wparam));
      return true;
    case kRunUiTaskMessage:
      RunPostedUiTask(lparam);
      return true;
    case WM_CLOSE:
      Close();
      return true;
    case WM_DESTROY:
      OnDestroy();
      return true;
    default:
      if (taskbar_created_ != 0 && message == taskbar_created_) {
        AddTrayIcon();
        return true;
      }
      return false;
  }
}

void SimpleWindow::Close() {
  close_requested_ = true;
  if (HWND window = window_.load()) ::DestroyWindow(window);
}

void SimpleWindow::OnDestroy() {
  HWND window = window_.load();
  ::ChangeClipboardChain(window, next_viewer_);
  next_viewer_ = nullptr;
  viewer_ready_ = false;
  SetTickPeriod(0);
  if (tray_retry_timer_ != 0) {
    ::KillTimer(window, tray_retry_timer_);
    tray_retry_timer_ = 0;
  }
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = kTrayIconId;
  NotifyIcon(NIM_DELETE, data);
  window_ = nullptr;
  ::PostQuitMessage(0);
}

void SimpleWindow::SetTickPeriod(UINT period_ms) {
  HWND window = window_.load();
  if (tick_timer_ != 0) {
    ::KillTimer(window, tick_timer_);
    tick_timer_ = 0;
  }
  if (period_ms != 0 && window) tick_timer_ = ::SetTimer(window, kTickTimerId, period_ms, nullptr);
}

void SimpleWindow::PostCloseRequest() {
  if (HWND window = window_.load()) ::PostMessageW(window, WM_CLOSE, 0, 0);
}

void SimpleWindow::PostTickPeriod(int period_ms) {
  if (HWND window = window_.load()) {
    ::PostMessageW(window, WM_SET_TICK_PERIOD, static_cast<WPARAM>(period_ms > 0 ? period_ms : 0),
                   0);
  }
}

void SimpleWindow::PostCheckFinished(CheckOutcome outcome) {
  if (HWND window = window_.load()) {
    PostUiTask(window, [this, outcome] { ShowCheckFinished(outcome); });
  }
}

void SimpleWindow::ShowCheckFinished(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::NothingNewer:
      ::MessageBoxW(window_.load(), L"There are currently no updates available.", L"Zelko",
                    MB_OK | MB_ICONINFORMATION);
      break;
    case CheckOutcome::Failed:
      ::MessageBoxW(window_.load(), L"Failed to check updates, please try again later.", L"Zelko",
                    MB_OK | MB_ICONWARNING);
      break;
    case CheckOutcome::UpdateFound:  // the tray menu offers it
      break;
  }
}

void SimpleWindow::ShowWarning(const std::string& title, const std::string& text) {
  ::MessageBoxW(nullptr, Utf8ToWide(text).c_str(), Utf8ToWide(title).c_str(),
                MB_OK | MB_ICONWARNING);
}

void SimpleWindow::RunEventLoop() {
  if (close_requested_) return;
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

void SimpleWindow::RunWhileAnswering(const std::function<void()>& work) {
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) {
    work();
    return;
  }
  std::thread worker([&work, done] {
    work();
    ::SetEvent(done);
  });
  // The event loop has ended: a quit message seen here is not acted on again.
  while (::MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) continue;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  worker.join();
  ::CloseHandle(done);
}

HWND& SimpleWindow::DialogSlot(DialogKind kind) {
  switch (kind) {
    case DialogKind::kAbout:
      return about_;
    case DialogKind::kConfigure:
      return configure_;
    case DialogKind::kUpdate:
      break;
  }
  return update_;
}

HWND SimpleWindow::OpenDialogHandle(DialogKind kind) const {
  return const_cast<SimpleWindow*>(this)->DialogSlot(kind);
}

void SimpleWindow::OpenDialog(DialogKind kind) {
  HWND& slot = DialogSlot(kind);
  if (slot && ::IsWindow(slot)) return;  // already open: not brought forward
  slot = nullptr;
  int resource = IDD_CONFIGURE;
  DLGPROC procedure = &ConfigureDialogProc;
  if (kind == DialogKind::kAbout) {
    resource = IDD_ABOUT;
    procedure = &AboutDialogProc;
  } else if (kind == DialogKind::kUpdate) {
    resource = IDD_UPDATE;
    procedure = &UpdateDialogProc;
  }
  if (::DialogBoxParamW(instance_, MAKEINTRESOURCEW(resource), window_.load(), procedure,
                        reinterpret_cast<LPARAM>(this)) == -1) {
    LOG_ERROR("SimpleWindow: DialogBoxParamW({}) failed, error={}", resource, ::GetLastError());
  }
  slot = nullptr;
}

void SimpleWindow::ShowTrayMenu() {
  HWND window = window_.load();
  POINT cursor{};
  ::GetCursorPos(&cursor);
  // A notification icon's menu closes when the user clicks elsewhere only while its owner is
  // the foreground window; the message posted after it (below) ends that state, or the next
  // opening would close at once.
  ::SetForegroundWindow(window);
  images_.Make(instance_);
  const TrayMenuState state = actions_.menu_state ? actions_.menu_state() : TrayMenuState{};
  UINT running_id = kFirstMenuItemId;
  HMENU menu = CreatePopMenu(BuildTrayMenu(state, images_), running_id);
  if (!menu) return;
  const UINT chosen =
      static_cast<UINT>(::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                         cursor.x, cursor.y, 0, window, nullptr));
  ::PostMessageW(window, WM_NULL, 0, 0);
  if (chosen != 0) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_DATA;
    if (::GetMenuItemInfoW(menu, chosen, FALSE, &info)) {
      ::PostMessageW(window, WM_TRAY_COMMAND, static_cast<WPARAM>(info.dwItemData), 0);
    }
  }
  ::DestroyMenu(menu);
}

void SimpleWindow::RunCommand(std::int64_t command) {
  TrayCommandTargets targets;
  targets.open_configure = [this] { OpenDialog(DialogKind::kConfigure); };
  targets.open_update = [this] { OpenDialog(DialogKind::kUpdate); };
  targets.open_about = [this] { OpenDialog(DialogKind::kAbout); };
  targets.close = [this] { Close(); };
  RunTrayCommand(command, actions_, targets);
}

}  // namespace zelko
