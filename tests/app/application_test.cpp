// The application core with the platform's pieces faked (window, clipboard, DNS-SD adapter) and
// its own objects real: the configuration on in-memory settings, the sync manager on a loopback
// port, the update manager without a reachable feed.

#include "app/application.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_manager.h"
#include "config/memory_settings.h"
#include "discovery/fake_mdns.h"
#include "support/log_capture.h"
#include "support/memory_clipboard.h"
#include "sync/clipboard_sync_manager.h"
#include "sync/sync_test_support.h"

namespace zelko {
namespace {

using testing::LogCapture;

// What the fakes saw, in order.
using Events = std::vector<std::string>;

class FakeWindow : public AppWindow {
 public:
  FakeWindow(Events& events, bool init_ok) : events_(events), init_ok_(init_ok) {}
  bool Initialize() override { return init_ok_; }
  void PostCloseRequest() override {
    events_.push_back("close request");
    close_requested_ = true;
  }
  void PostTickPeriod(int period_ms) override {
    events_.push_back("tick period " + std::to_string(period_ms));
  }
  void PostCheckFinished(CheckOutcome outcome) override {
    events_.push_back("check finished " + std::to_string(static_cast<int>(outcome)));
  }
  void OpenConfigureDialog() override {
    events_.push_back("configure dialog");
    if (on_configure) on_configure();
  }
  void ShowWarning(const std::string& title, const std::string& text) override {
    events_.push_back("warning " + title + ": " + text);
  }
  void RunEventLoop() override {
    if (close_requested_) return;
    if (settle) settle();
    events_.push_back("event loop");
    if (on_loop) on_loop();
  }
  bool close_requested() const override { return close_requested_; }

  std::function<void()> on_configure;  // the user's part in the dialog
  std::function<void()> on_loop;       // what happens while the program runs
  std::function<void()> settle;        // lets the other threads' work so far finish

 private:
  Events& events_;
  bool init_ok_;
  bool close_requested_ = false;
};

class FakeClipboard : public testing::MemoryClipboard {
 public:
  explicit FakeClipboard(bool init_ok) : init_ok_(init_ok) {}
  bool Initialize() override { return init_ok_ && MemoryClipboard::Initialize(); }
  std::int32_t GetSequenceNumber() const override {
    ++sequence_reads;
    return MemoryClipboard::GetSequenceNumber();
  }
  mutable int sequence_reads = 0;

 private:
  bool init_ok_;
};

class FakeShell : public AppShell {
 public:
  explicit FakeShell(Events& events) : events_(events) {}
  PeerSystem self_system() const override { return PeerSystem::kLinux; }
  std::unique_ptr<AppWindow> MakeWindow(ConfigManager&, TrayActions actions) override {
    events_.push_back("window");
    tray = std::move(actions);
    auto made = std::make_unique<FakeWindow>(events_, window_ok);
    made->settle = settle;
    window = made.get();
    if (on_window) on_window(*window);
    return made;
  }
  std::unique_ptr<ClipboardInstance> MakeClipboard(ThreadPool&, ConfigManager&) override {
    events_.push_back("clipboard");
    auto made = std::make_unique<FakeClipboard>(clipboard_ok);
    clipboard = made.get();
    return made;
  }
  void StopClipboard(ClipboardInstance& stopped) override {
    events_.push_back(&stopped == clipboard ? "clipboard stop" : "stop of another clipboard");
  }

  bool window_ok = true;
  bool clipboard_ok = true;
  std::function<void(FakeWindow&)> on_window;  // scripts the window before the start
  std::function<void()> settle;
  FakeWindow* window = nullptr;
  FakeClipboard* clipboard = nullptr;
  TrayActions tray;

 private:
  Events& events_;
};

// Notes each announcement and withdrawal with whether the sync server was running then.
class RecordingMDNS : public testing::FakemDNSService {
 public:
  RecordingMDNS(Events& events, std::function<bool()> sync_running)
      : events_(events), sync_running_(std::move(sync_running)) {}
  std::int32_t RegisterService(std::string_view name, std::string_view type,
                               std::string_view protocol, std::uint16_t port, bool register_service,
                               mDNSProperties properties,
                               mDNSRegisteredCallable on_registered) override {
    events_.push_back(std::string(register_service ? "announce" : "withdraw") +
                      (sync_running_() ? " (sync running)" : " (sync stopped)"));
    const std::int32_t id =
        FakemDNSService::RegisterService(name, type, protocol, port, register_service,
                                         std::move(properties), std::move(on_registered));
    // Confirmed a moment later on a thread of the adapter's, as the daemon does.
    if (id != 0) {
      confirmations_.emplace_back(
          [callback = registrations.back().on_registered, id, instance = std::string(name)] {
            callback({id, instance});
          });
    }
    return id;
  }
  ~RecordingMDNS() override { Confirm(); }
  // Returns once every announcement so far is confirmed.
  void Confirm() {
    for (std::thread& t : confirmations_) t.join();
    confirmations_.clear();
  }

 private:
  Events& events_;
  std::function<bool()> sync_running_;
  std::vector<std::thread> confirmations_;
};

constexpr char kLinked[] = "MAIN: Sync manager and LDS have been started!";
constexpr char kSyncRefused[] = "MAIN: Failed to start clipboard sync service";
constexpr char kDiscoveryRefused[] = "MAIN: Failed to start LAN discovery service";
constexpr char kGlobalsFailed[] = "MAIN: CreateAndInitializeGlobals failed!";
constexpr char kPinChangedBox[] =
    "warning PIN Code Changed: The linking has been established, the new PIN code will affect in "
    "the next run!";

// One run of the program on fakes; tables run several.
struct Program {
  Program() {
    environment.shell = &shell;
    environment.mdns = &mdns;
    environment.settings = &settings;
    environment.computer_name = "host1";
    environment.update_settings = AppUpdateSettings{"http://127.0.0.1:1/appcast.xml",
                                                    "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="};
    environment.sync.port = 0;
    environment.sync.listen_address = "127.0.0.1";
    shell.settle = [this] { mdns.Confirm(); };
  }

  // A PIN stored by an earlier run.
  void StorePin(const std::string& pin) {
    ConfigManager earlier(settings, "host1");
    ASSERT_TRUE(earlier.Initialize());
    earlier.SetCode(pin);
  }

  int RunProgram() {
    app = std::make_unique<Application>(environment);
    return app->Run();
  }
  bool SyncRunning() const { return app && app->sync() && app->sync()->IsRunning(); }

  LogCapture log;
  Events events;
  testing::MemorySettings settings;
  FakeShell shell{events};
  RecordingMDNS mdns{events, [this] { return SyncRunning(); }};
  AppEnvironment environment;
  std::unique_ptr<Application> app;
};

class ApplicationTest : public ::testing::Test, public Program {};

// Each step of the start order that refuses ends the start with its own line and -1; the steps
// after it are not taken.
TEST_F(ApplicationTest, StartFailuresLogTheirLineAndExitWithMinusOne) {
  struct Case {
    const char* name;
    std::function<void(Program&)> arrange;
    std::vector<std::string> lines;
    Events events;
  };
  testing::SilentListener taken;  // holds a port the sync server cannot have
  const Case cases[] = {
      {"update manager",
       [](Program& t) { t.environment.update_settings = AppUpdateSettings{}; },
       {"CreateAndInitializeGlobals: Unable to initialize update manager!", kGlobalsFailed},
       {}},
      {"window",
       [](Program& t) { t.shell.window_ok = false; },
       {"CreateAndInitializeGlobals: Unable to initialize window!", kGlobalsFailed},
       {"window"}},
      {"clipboard",
       [](Program& t) { t.shell.clipboard_ok = false; },
       {"CreateAndInitializeGlobals: Unable to initialize system clipboard!", kGlobalsFailed},
       {"window", "clipboard"}},
      {"sync with a stored PIN",
       [&taken](Program& t) {
         t.StorePin("4711");
         t.environment.sync.port = static_cast<std::uint16_t>(taken.port());
       },
       {kSyncRefused},
       {"window", "clipboard", "tick period 5000"}},
      // The sync manager already started is left running.
      {"discovery with a stored PIN",
       [](Program& t) {
         t.StorePin("4711");
         t.mdns.register_result = 0;
       },
       {kDiscoveryRefused},
       {"window", "clipboard", "tick period 5000", "announce (sync running)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program t;
    c.arrange(t);
    EXPECT_EQ(t.RunProgram(), -1);
    for (const std::string& line : c.lines) EXPECT_EQ(t.log.Count(line), 1) << line;
    EXPECT_EQ(t.events, c.events);
    EXPECT_FALSE(t.log.Contains(kLinked));
    EXPECT_FALSE(t.log.Contains("MAIN: about to stop and exit..."));
  }
}

// A stored PIN links at once; Exit stops discovery while the server still answers, then the
// server, then the clipboard.
TEST_F(ApplicationTest, StoredPinLinksAndStopsInOrder) {
  StorePin("4711");
  shell.on_window = [this](FakeWindow& window) {
    window.on_loop = [this, &window] {
      EXPECT_TRUE(SyncRunning());
      events.push_back("exit chosen");
      window.PostCloseRequest();
    };
  };
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(events, (Events{"window", "clipboard", "tick period 5000", "announce (sync running)",
                            "event loop", "exit chosen", "close request", "withdraw (sync running)",
                            "clipboard stop"}));
  EXPECT_FALSE(SyncRunning());
  const auto lines = log.Lines();
  const auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(at(kLinked), at("MAIN: about to stop and exit..."));
  EXPECT_LT(at("MAIN: about to stop and exit..."), at("LDS: try to deregister service"));
  EXPECT_LT(at("LDS: try to deregister service"), at("MAIN: Bye bye."));
  EXPECT_EQ(at("MAIN: Bye bye."), static_cast<long>(lines.size()) - 1);
  EXPECT_EQ(app->config()->GetCode(), "4711");
  EXPECT_EQ(settings.values.count("link"), 0u) << "not a first run: the link set stays unset";
}

// The PIN flow, started by the Configure dialog's OK at start-up or later from the tray.
TEST_F(ApplicationTest, PinFlow) {
  struct Case {
    const char* name;
    bool stored_pin;
    std::int32_t register_result;
    std::vector<std::string> lines;
    Events loop_events;  // from the new PIN on
  };
  const Case cases[] = {
      {"not linked yet: both start",
       false,
       4097,
       {"MAIN: PIN code changed",
        "MAIN: Got the PIN code, now we should start the core components!", kLinked},
       {"pin entered", "announce (sync running)", "loop goes on"}},
      {"linked: only the message box, nothing restarts",
       true,
       4097,
       {"MAIN: PIN code changed"},
       {"pin entered", kPinChangedBox, "loop goes on"}},
      {"a start refuses: the program closes normally",
       false,
       0,
       {"MAIN: PIN code changed", kDiscoveryRefused},
       {"pin entered", "announce (sync running)", "close request", "loop goes on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program t;
    if (c.stored_pin) t.StorePin("4711");
    t.mdns.register_result = c.register_result;
    // Cancelled at start-up; the PIN comes later through the tray's Configure.
    t.shell.on_window = [&t](FakeWindow& window) {
      window.on_loop = [&t, &window] {
        t.events.push_back("pin entered");
        t.app->config()->SetCode("2468");
        t.mdns.Confirm();
        t.events.push_back("loop goes on");
        if (!window.close_requested()) window.PostCloseRequest();
      };
    };
    EXPECT_EQ(t.RunProgram(), 0);
    for (const std::string& line : c.lines) EXPECT_EQ(t.log.Count(line), 1) << line;
    const auto from = std::find(t.events.begin(), t.events.end(), "pin entered");
    const auto to = std::find(t.events.begin(), t.events.end(), "loop goes on");
    ASSERT_NE(to, t.events.end());
    EXPECT_EQ(Events(from, to + 1), c.loop_events);
    EXPECT_EQ(t.log.Contains(kLinked), c.register_result != 0);
    EXPECT_TRUE(t.log.Contains("MAIN: Bye bye."));
  }
}

// First start: every kind of content is linked before the dialog opens; its OK links at once.
TEST_F(ApplicationTest, FirstRunLinksEverythingAndTheDialogsOkStartsLinking) {
  shell.on_window = [this](FakeWindow& window) {
    window.on_configure = [this] {
      EXPECT_EQ(app->config()->GetLink(), kFirstRunLink);
      EXPECT_FALSE(SyncRunning());
      app->config()->SetCode("4711");
      EXPECT_TRUE(SyncRunning());
    };
    window.on_loop = [&window] { window.PostCloseRequest(); };
  };
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(events, (Events{"window", "clipboard", "tick period 5000", "configure dialog",
                            "announce (sync running)", "event loop", "close request",
                            "withdraw (sync running)", "clipboard stop"}));
  EXPECT_EQ(log.Count(kLinked), 1);
}

// The tick sweeps the access keys by the clipboard's sequence number; the update manager's
// shutdown request closes the program, its check outcome reaches the window.
TEST_F(ApplicationTest, TickUpdateShutdownAndCheckOutcomeAreWired) {
  StorePin("4711");
  shell.on_window = [this](FakeWindow& window) {
    window.on_loop = [this, &window] {
      const int reads = shell.clipboard->sequence_reads;
      window.Tick.Emit();
      EXPECT_EQ(shell.clipboard->sequence_reads, reads + 1);
      app->updates()->CheckFinished.Emit(CheckOutcome::Failed);
      app->updates()->ShutdownRequested.Emit();
    };
  };
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(log.Count("MAIN: updater request to shutdown app"), 1);
  const auto loop = std::find(events.begin(), events.end(), "event loop");
  EXPECT_EQ(Events(loop, loop + 4),
            (Events{"event loop", "check finished 2", "close request", "withdraw (sync running)"}));
  // The tray's view of the same objects.
  const TrayMenuState state = shell.tray.menu_state();
  EXPECT_EQ(state.update_state, UpdateState::Idle);
  EXPECT_TRUE(state.active_peers.empty());
}

}  // namespace
}  // namespace zelko
