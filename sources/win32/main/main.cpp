// Program entry on Windows: one instance per logon, the log beside the executable, OLE on the
// UI thread, the DNS-SD adapter, the hidden window and the Windows clipboard; the application
// core does the rest.

#include <ole2.h>
#include <shellapi.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/command_line.h"
#include "app/install_identity.h"
#include "common/logging.h"
#include "platform/process.h"
#include "platform/settings_store.h"
#include "platform/system_names.h"
#include "win32/clipboard_windows/clipboard_instance_windows.h"
#include "win32/main/log_path.h"
#include "win32/main/single_instance.h"
#include "win32/os_access_win32/wide_text.h"
#include "win32/os_access_win32/win32_mdns_service.h"
#include "win32/simple_window/simple_window.h"

namespace zelko {
namespace {

class WindowsShell : public AppShell {
 public:
  explicit WindowsShell(HINSTANCE instance) : instance_(instance) {}

  PeerSystem self_system() const override { return PeerSystem::kWindows; }

  std::unique_ptr<AppWindow> MakeWindow(ConfigManager& config, TrayActions actions) override {
    auto window = std::make_unique<SimpleWindow>(instance_, config, std::move(actions));
    window_ = window.get();
    return window;
  }

  // Called after the window has been initialised: every clipboard call names its handle.
  std::unique_ptr<ClipboardInstance> MakeClipboard(ThreadPool& pool,
                                                   ConfigManager& config) override {
    auto clipboard = std::make_unique<ClipboardInstanceWindows>(pool, config, window_->window());
    window_->SetClipboardChanged(
        [instance = clipboard.get()] { instance->ProcessClipboardChanged(); });
    return clipboard;
  }

  // After sync has stopped. OLE goes last: remote file data objects may still be on the
  // clipboard until the clipboard is stopped.
  void StopClipboard(ClipboardInstance& clipboard) override {
    static_cast<ClipboardInstanceWindows&>(clipboard).Stop();
    ::OleUninitialize();
  }

 private:
  HINSTANCE instance_;
  SimpleWindow* window_ = nullptr;
};

// The program's arguments as UTF-8, without its own name.
std::vector<std::string> Arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!words) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(WideToUtf8(words[i]));
  ::LocalFree(words);
  return arguments;
}

// A GUI program has no console of its own: the text reaches a redirection or a pipe set up by
// whoever started it (a script, a test), and is lost otherwise.
void WriteStandardOutput(const std::string& text) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace
}  // namespace zelko

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*command_line*/,
                    int /*show*/) {
  using namespace zelko;
  std::string answer;
  if (const auto exit_code = AnswerCommandLine(Arguments(), answer)) {
    WriteStandardOutput(answer);
    return *exit_code;
  }

  const std::string computer = GetComputerNameUtf8();
  // Kept open (never closed) until the process ends.
  HANDLE mutex =
      ::CreateMutexW(nullptr, TRUE, Utf8ToWide(SingleInstanceMutexName(computer)).c_str());
  const DWORD mutex_error = ::GetLastError();
  // Another instance runs: its log stays untouched, nothing is shown. (A mutex of the name
  // made by another user's process answers "access denied".)
  if (mutex_error == ERROR_ALREADY_EXISTS || (!mutex && mutex_error == ERROR_ACCESS_DENIED)) {
    return 0;
  }

  SetupLogging(LogFilePath(GetExecutablePath()));
  if (!mutex) LOG_WARN("MAIN: CreateMutexW failed, error={}", mutex_error);
  const HRESULT ole = ::OleInitialize(nullptr);
  if (FAILED(ole)) {
    LOG_ERROR("MAIN: OleInitialize failed, error={}", static_cast<long>(ole));
    spdlog::default_logger()->flush();
    return -1;
  }

  // Never destroyed, like everything the application builds: worker threads (the pool, gRPC,
  // the DNS client) may use them until the process ends.
  AppEnvironment environment;
  environment.mdns = new Win32mDNSService();
  environment.shell = new WindowsShell(instance);
  environment.settings = &DefaultSettingsStore();
  environment.computer_name = computer;
  environment.sync.identity = LoadOrMakeInstallIdentity();
  environment.sync.trust_settings = environment.settings;
  auto* application = new Application(std::move(environment));
  return application->Run();
}
