// Program entry on Linux: one instance per user session, the log, the Qt application, the Avahi
// adapter, the tray window and the Qt clipboard; the application core does the rest.

#include <sys/signalfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/command_line.h"
#include "app/install_identity.h"
#include "common/logging.h"
#include "linux/clipboard_qt/clipboard_instance_qt.h"
#include "linux/main/display_choice.h"
#include "linux/main/log_path.h"
#include "linux/main/single_instance.h"
#include "linux/os_access_linux/avahi_mdns_service.h"
#include "linux/os_access_linux/malloc_tuning.h"
#include "linux/simple_window/simple_window.h"
#include "platform/settings_store.h"
#include "platform/system_names.h"

namespace zelko {
namespace {

// SIGTERM and SIGINT, blocked in every thread and read from a signalfd on the UI thread.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// SIGTERM and SIGINT end the program through the normal stop, on the UI thread.
void RouteStopSignalsTo(AppWindow& window) {
  const sigset_t signals = StopSignals();
  int fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, [fd, &window] {
    signalfd_siginfo info{};
    while (::read(fd, &info, sizeof(info)) == sizeof(info)) {
    }
    window.PostCloseRequest();
  });
}

class LinuxShell : public AppShell {
 public:
  PeerSystem self_system() const override { return PeerSystem::kLinux; }

  std::unique_ptr<AppWindow> MakeWindow(ConfigManager& config, TrayActions actions) override {
    auto window = std::make_unique<SimpleWindow>(config, std::move(actions));
    RouteStopSignalsTo(*window);
    return window;
  }

  std::unique_ptr<ClipboardInstance> MakeClipboard(ThreadPool& pool,
                                                   ConfigManager& config) override {
    return std::make_unique<ClipboardInstanceQt>(pool, config);
  }

  void StopClipboard(ClipboardInstance& clipboard) override {
    static_cast<ClipboardInstanceQt&>(clipboard).Stop();  // unmounts the remote files
  }
};

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Qt aborts the process when it cannot reach the display; ask first and say why instead.
DisplayEnvironment GraphicalSession() {
  DisplayEnvironment session;
  session.wayland_display = Environment("WAYLAND_DISPLAY");
  session.x_display = Environment("DISPLAY");
  session.chosen_platform = Environment("QT_QPA_PLATFORM");
  if (!session.x_display.empty()) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    session.x_answers = connection && xcb_connection_has_error(connection) == 0;
    if (connection) xcb_disconnect(connection);
  }
  return session;
}

}  // namespace
}  // namespace zelko

int main(int argc, char** argv) {
  using namespace zelko;
  // --help and --version answer on the terminal before the lock, the log or the display.
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string answer;
  if (const auto exit_code = AnswerCommandLine(arguments, answer)) {
    std::fputs(answer.c_str(), stdout);
    return std::fflush(stdout) == 0 ? *exit_code : 1;
  }
  ApplySyncMallocSettings();  // before any large buffer exists
  // Termination requests are read from a signalfd on the UI thread, so they must be blocked
  // before the first thread (the log's flusher) starts: every thread inherits the mask.
  const sigset_t stop_signals = StopSignals();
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

  const DisplayEnvironment session = GraphicalSession();
  const DisplayChoice display = ChooseDisplay(session);
  if (const std::string message = NoDisplayMessage(display.use); !message.empty()) {
    std::fputs(message.c_str(), stderr);
    return 1;
  }
  if (display.force_xcb) setenv("QT_QPA_PLATFORM", "xcb", 1);

  SetupLogging(DefaultLogPath());
  LOG_INFO("{}", DisplayInUse(display, session));

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Zelko"));
  QApplication::setQuitOnLastWindowClosed(false);

  // Never destroyed, like everything the application builds: worker threads (the pool, gRPC,
  // Avahi) may use them until the process ends.
  AppEnvironment environment;
  environment.shell = new LinuxShell();
  environment.mdns = new AvahiMDNSService();
  environment.settings = &DefaultSettingsStore();
  environment.computer_name = computer;
  environment.sync.identity = LoadOrMakeInstallIdentity();
  environment.sync.trust_settings = environment.settings;
  auto* application = new Application(std::move(environment));
  return application->Run();
}
