// The hidden window against the real system (Wine with a private display): the clipboard
// viewer duty, the tick, the stop, the tray menu's items and the Configure dialog driven
// through its controls.

#include "win32/simple_window/simple_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config_manager.h"
#include "config/memory_settings.h"
#include "win32/simple_window/dialogs.h"
#include "win32/simple_window/resource_ids.h"
#include "win32/simple_window/tray_menu.h"
#include "win32/simple_window/ui_task.h"

using namespace zelko;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the thread's messages until `done` or the time is up; false when the time ran out.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      // A window destroyed on this thread leaves a WM_QUIT behind. It is dropped, because a test
      // may close its window and still have to pump for other ones.
      if (message.message == WM_QUIT) continue;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    // Checked once the queue is empty, then again after a wait of at most 20 ms, since a condition
    // can come true without a message to this thread.
    if (done()) return true;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  // A last look, for a condition that came true during the final wait or while the last messages
  // ran.
  return done();
}

// The condition stays false, so messages run for the whole time. Tests use this to let things
// settle and to show that something does not happen.
void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

bool SetClipboardText(const std::wstring& text) {
  if (!::OpenClipboard(nullptr)) return false;
  ::EmptyClipboard();
  // The clipboard takes movable memory for its data, and CF_UNICODETEXT ends with a terminator,
  // hence one character more than the text.
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  bool placed = false;
  if (memory) {
    if (void* data = ::GlobalLock(memory)) {
      std::memcpy(data, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
      ::GlobalUnlock(memory);
      placed = ::SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    }
    // Once SetClipboardData succeeds the system owns the block, so it is freed here only when it
    // was not handed over.
    if (!placed) ::GlobalFree(memory);
  }
  ::CloseClipboard();
  return placed;
}

// A plain member of the viewer chain, as another program would be.
struct OtherViewer {
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // The user data is empty until the constructor sets it, so messages sent during creation fall
    // through to DefWindowProcW.
    auto* self = reinterpret_cast<OtherViewer*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == WM_DRAWCLIPBOARD) {
      ++self->draws;
      // Each viewer has to pass the message on itself; otherwise the ones after it in the chain
      // would not hear of the change.
      if (self->next) ::SendMessageW(self->next, message, wparam, lparam);
      return 0;
    }
    if (self && message == WM_CHANGECBCHAIN) {
      // wparam is the window that leaves and lparam the one after it. If the leaving window comes
      // right after this one, the link is moved past it; otherwise the message travels on to the
      // viewer that does hold that link.
      if (reinterpret_cast<HWND>(wparam) == self->next) {
        self->next = reinterpret_cast<HWND>(lparam);
      } else if (self->next) {
        ::SendMessageW(self->next, message, wparam, lparam);
      }
      return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  OtherViewer() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &Proc;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"OtherViewer";
    ::RegisterClassW(&window_class);
    window = ::CreateWindowExW(0, L"OtherViewer", L"", 0, 0, 0, 1, 1, nullptr, nullptr,
                               window_class.hInstance, nullptr);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // The newest viewer becomes the head of the chain and gets the former head back, to which it
    // must forward. The user data is set before this call so that the message sent on joining
    // already finds the object.
    next = ::SetClipboardViewer(window);
    PumpFor(100);
    draws = 0;  // joining delivers one
  }
  // Leaves the chain while the window still exists, or the viewer before it would forward to a
  // dead handle. The class goes last, since it cannot be unregistered while a window of it is
  // left.
  ~OtherViewer() {
    ::ChangeClipboardChain(window, next);
    ::DestroyWindow(window);
    ::UnregisterClassW(L"OtherViewer", ::GetModuleHandleW(nullptr));
  }

  HWND window = nullptr;
  HWND next = nullptr;
  int draws = 0;
};

class SimpleWindowTest : public ::testing::Test {
 protected:
  // Tests also call this themselves after window_.reset(), to get a window made with changed
  // actions_ or at a new place in the viewer chain.
  void SetUp() override {
    window_ = std::make_unique<SimpleWindow>(::GetModuleHandleW(nullptr), config_, actions_);
    ASSERT_TRUE(window_->Initialize());
    window_->SetClipboardChanged([this] { ++changes_; });
  }

  // The order of the members matters: config_ is built on settings_, and window_ on config_ and
  // actions_. Destruction runs in reverse, so the window goes before what it was given.
  zelko::testing::MemorySettings settings_;
  ConfigManager config_{settings_, "test-computer"};
  TrayActions actions_;
  std::unique_ptr<SimpleWindow> window_;
  int changes_ = 0;
};

TEST_F(SimpleWindowTest, ReportsChangesAfterStartAndPassesThemDownTheChain) {
  // The content present at start is not reported.
  PumpFor(300);
  EXPECT_EQ(changes_, 0);
  ASSERT_TRUE(SetClipboardText(L"first"));
  ASSERT_TRUE(PumpUntil([&] { return changes_ >= 1; }));

  // A viewer that joined before this window still hears of changes, through this window, and
  // after this window has left the chain.
  window_.reset();
  // Joins between the old window's end and the new one's start. The new window then stands at the
  // head of the chain, and this viewer hears just what that window forwards.
  OtherViewer earlier;
  SetUp();
  changes_ = 0;
  ASSERT_TRUE(SetClipboardText(L"second"));
  ASSERT_TRUE(PumpUntil([&] { return changes_ >= 1 && earlier.draws >= 1; }));
  window_->PostCloseRequest();
  // The close request is merely posted, so the window is gone only after messages have run. From
  // here on "third" can reach the other viewer solely through a chain mended by the window's
  // leaving.
  ASSERT_TRUE(PumpUntil([&] { return window_->window() == nullptr; }));
  earlier.draws = 0;
  ASSERT_TRUE(SetClipboardText(L"third"));
  EXPECT_TRUE(PumpUntil([&] { return earlier.draws >= 1; }));
}

TEST_F(SimpleWindowTest, ReportsChangesMadeByAnXProgram) {
  PumpFor(300);
  // xclip on the session's display, started as Wine starts a Unix program.
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to the command line, so it needs a buffer of its own and not a
  // literal.
  std::wstring command = L"Z:\\usr\\bin\\xclip -selection clipboard -i /etc/hostname";
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // Twice the usual time, as another process has to start and take the clipboard before there is a
  // change to report.
  EXPECT_TRUE(PumpUntil([&] { return changes_ >= 1; }, 10000));
}

TEST_F(SimpleWindowTest, TicksAtThePostedPeriodUntilStopped) {
  int ticks = 0;
  window_->Tick.Connect([&] { ++ticks; });
  window_->PostTickPeriod(50);
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 3; }));
  // A period of 0 stops the tick. One already under way may still arrive, so the count is taken
  // after 100 ms; the next 400 ms, eight periods of 50, must add nothing.
  window_->PostTickPeriod(0);
  PumpFor(100);
  const int stopped_at = ticks;
  PumpFor(400);
  EXPECT_EQ(ticks, stopped_at);
}

TEST_F(SimpleWindowTest, CloseRequestFromAnotherThreadEndsTheLoop) {
  // Kept from before the close, because window() is null afterwards and IsWindow needs the old
  // handle.
  HWND window = window_->window();
  // Joined before the loop starts, so the request is already waiting when RunEventLoop begins, and
  // the loop must still act on it.
  std::thread([&] { window_->PostCloseRequest(); }).join();
  window_->RunEventLoop();  // returns on the WM_QUIT of the destruction
  EXPECT_TRUE(window_->close_requested());
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_EQ(window_->window(), nullptr);
}

TEST_F(SimpleWindowTest, PostedTasksRunOnTheWindowThread) {
  const DWORD ui_thread = ::GetCurrentThreadId();
  DWORD ran_on = 0;
  // The helper thread has ended before this one pumps a message. A task run straight on the helper
  // would leave that thread's id in ran_on and fail the last comparison.
  std::thread([&] {
    PostUiTask(window_->window(), [&] { ran_on = ::GetCurrentThreadId(); });
  }).join();
  ASSERT_TRUE(PumpUntil([&] { return ran_on != 0; }));
  EXPECT_EQ(ran_on, ui_thread);
}

// At sign-in the program may start before the shell can take its icon: the icon must come
// once the shell is up, or the program could be neither configured nor closed.
TEST_F(SimpleWindowTest, ATrayIconTheShellRefusesIsOfferedAgainUntilTaken) {
  // Shared with the double, which the window calls until it is gone.
  struct Shell {
    int adds = 0;
    std::vector<DWORD> calls;
    bool in_place = false;
  };
  auto shell = std::make_shared<Shell>();
  // The notification double has to be in place before Initialize offers the icon, so the fixture's
  // window, which is initialized already, is replaced.
  window_.reset();
  window_ = std::make_unique<SimpleWindow>(::GetModuleHandleW(nullptr), config_, actions_);
  // The second argument is the wait between offers in milliseconds; a short one keeps the three
  // refusals from slowing the test.
  window_->SetNotifyIconForTesting(
      [shell](DWORD message, NOTIFYICONDATAW& data) {
        shell->calls.push_back(message);
        // Offers 1, 2 and 3 are refused here, and the fourth goes to the real shell; this is why
        // adds must be 4 in the end.
        if (message == NIM_ADD && ++shell->adds <= 3) return false;  // not up yet
        const bool done = ::Shell_NotifyIconW(message, &data) != FALSE;
        shell->in_place |= done && message == NIM_ADD;
        return done;
      },
      50);
  ASSERT_TRUE(window_->Initialize());
  ASSERT_TRUE(PumpUntil([&] { return shell->in_place; }));
  EXPECT_EQ(shell->adds, 4);
  // Once in place, it is not offered again.
  const std::size_t made = shell->calls.size();
  // Six times the retry wait of 50 ms, enough for a repeated offer to show up.
  PumpFor(300);
  EXPECT_EQ(shell->calls.size(), made);
  window_.reset();
  // Read after the window is gone: destroying it must take the icon out as its last call, and the
  // shared pointer keeps the record alive until then.
  EXPECT_EQ(shell->calls.back(), static_cast<DWORD>(NIM_DELETE));
}

// Gives 0 for a null handle or an icon that cannot be read, so a missing icon fails the size
// comparison.
int IconWidth(HICON icon) {
  ICONINFO info{};
  if (!icon || !::GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
  // GetIconInfo creates both bitmaps for the caller, who must delete them. A black-and-white icon
  // has no colour bitmap, in which case the mask above supplies the width.
  if (info.hbmColor) ::DeleteObject(info.hbmColor);
  if (info.hbmMask) ::DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

// Icons are drawn for the size they are shown at, not shrunk from 32 pixels by the shell.
TEST_F(SimpleWindowTest, IconsComeAtTheSizesTheSystemShowsThem) {
  auto tray = std::make_shared<HICON>(nullptr);
  window_.reset();
  window_ = std::make_unique<SimpleWindow>(::GetModuleHandleW(nullptr), config_, actions_);
  window_->SetNotifyIconForTesting(
      [tray](DWORD message, NOTIFYICONDATAW& data) {
        // The icon's handle is seen only in the data passed with the add, so it is noted there;
        // the call still goes to the real shell.
        if (message == NIM_ADD) *tray = data.hIcon;
        return ::Shell_NotifyIconW(message, &data) != FALSE;
      },
      kTrayRetryMs);
  ASSERT_TRUE(window_->Initialize());
  const int small = ::GetSystemMetrics(SM_CXSMICON);
  const int large = ::GetSystemMetrics(SM_CXICON);
  // With equal sizes, one icon used for both places would pass the checks below.
  ASSERT_LT(small, large);
  EXPECT_EQ(IconWidth(*tray), small);
  HWND window = window_->window();
  EXPECT_EQ(IconWidth(reinterpret_cast<HICON>(::GetClassLongPtrW(window, GCLP_HICONSM))), small);
  EXPECT_EQ(IconWidth(reinterpret_cast<HICON>(::GetClassLongPtrW(window, GCLP_HICON))), large);
  int title_bar = 0, task_switcher = 0;
  // Posted before the dialog is opened, because OpenDialog returns only once the dialog has ended.
  // The task therefore runs in the dialog's own message loop, and its click on OK is what lets the
  // test go on. The later dialog tests work the same way.
  PostUiTask(window, [&] {
    HWND dialog = window_->OpenDialogHandle(SimpleWindow::DialogKind::kAbout);
    title_bar =
        IconWidth(reinterpret_cast<HICON>(::SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0)));
    task_switcher =
        IconWidth(reinterpret_cast<HICON>(::SendMessageW(dialog, WM_GETICON, ICON_BIG, 0)));
    ::SendMessageW(::GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  });
  window_->OpenDialog(SimpleWindow::DialogKind::kAbout);
  EXPECT_EQ(title_bar, small);
  EXPECT_EQ(task_switcher, large);
}

// --- the Configure dialog, driven through its controls ----------------------------------------

void TypeInto(HWND edit, const std::wstring& text) {
  // Sends characters as typing does, so the edit control applies its length limit; setting the
  // text as a whole would bypass that limit.
  for (wchar_t c : text) ::SendMessageW(edit, WM_CHAR, c, 0);
}

std::wstring TextOf(HWND control) {
  // Room for 511 characters and the terminator, well above the longest text compared here.
  wchar_t buffer[512] = {};
  ::GetWindowTextW(control, buffer, 512);
  return buffer;
}

// Whether the control is shown once its dialog is: the posted tasks run before the dialog
// itself appears.
bool Shown(HWND control) { return (::GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE) != 0; }

TEST_F(SimpleWindowTest, ConfigureStoresTheCheckedKindsAndThePin) {
  // Starts with the 16 low bits set, so that the value stored by OK shows which ones the dialog
  // clears.
  config_.SetLink(0xFFFF);
  int code_changes = 0;
  bool allowed_when_code_changed = false;
  config_.CodeChanged.Connect([&] {
    ++code_changes;
    // Noted at the moment of the signal. A look after the dialog has closed would find the choice
    // stored, but not whether it was stored before the code.
    allowed_when_code_changed = config_.GetLinkUnverified();
  });
  // A failed ASSERT inside the posted task leaves just the task, not the test, so this flag shows
  // that the task got to its end.
  bool checked = false;
  PostUiTask(window_->window(), [&] {
    HWND dialog = window_->OpenDialogHandle(SimpleWindow::DialogKind::kConfigure);
    ASSERT_NE(dialog, nullptr);
    // Opening it again while it is open does nothing.
    window_->OpenConfigureDialog();
    HWND ok = ::GetDlgItem(dialog, IDOK);
    EXPECT_FALSE(::IsWindowEnabled(ok));  // no PIN yet
    EXPECT_EQ(::IsDlgButtonChecked(dialog, IDC_LINK_TEXT), BST_CHECKED);
    EXPECT_EQ(::IsDlgButtonChecked(dialog, IDC_LINK_FILE), BST_CHECKED);
    EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(dialog, IDC_LINK_POINTER)));
    HWND pin = ::GetDlgItem(dialog, IDC_PIN_EDIT);
    TypeInto(pin, L"abcdefghijklmnopq");  // 17 characters: the last is refused
    EXPECT_EQ(TextOf(pin), L"abcdefghijklmnop");
    EXPECT_TRUE(::IsWindowEnabled(ok));
    TypeInto(::GetDlgItem(dialog, IDC_PEERS_EDIT), L"10.0.0.2, host-b");
    ::SendMessageW(::GetDlgItem(dialog, IDC_LINK_TEXT), BM_CLICK, 0, 0);
    HWND unverified = ::GetDlgItem(dialog, IDC_LINK_UNVERIFIED);
    EXPECT_EQ(TextOf(unverified), L"Link with computers that cannot verify the PIN");
    EXPECT_EQ(::IsDlgButtonChecked(dialog, IDC_LINK_UNVERIFIED), BST_UNCHECKED);
    ::SendMessageW(unverified, BM_CLICK, 0, 0);
    EXPECT_FALSE(config_.GetLinkUnverified()) << "stored by OK, not by the click";
    checked = true;
    ::SendMessageW(ok, BM_CLICK, 0, 0);
  });
  window_->OpenConfigureDialog();  // returns when the dialog has ended
  ASSERT_TRUE(checked);
  EXPECT_EQ(window_->OpenDialogHandle(SimpleWindow::DialogKind::kConfigure), nullptr);
  EXPECT_EQ(config_.GetLink(), kLinkImage | kLinkFile);  // 6: audio and the rest cleared
  EXPECT_EQ(config_.GetCode(), "abcdefghijklmnop");
  EXPECT_EQ(config_.GetPeerAddresses(), "10.0.0.2, host-b");
  // OK stored the link kinds and the peer addresses too, yet the code's signal must come just
  // once.
  EXPECT_EQ(code_changes, 1);
  EXPECT_TRUE(config_.GetLinkUnverified());
  EXPECT_TRUE(allowed_when_code_changed) << "linking starts with the new choice";
}

TEST_F(SimpleWindowTest, ConfigureOkWithTheSamePinStoresNothingAndCancelStoresNothing) {
  config_.SetLink(kLinkText);
  config_.SetCode("same-pin");
  config_.SetLinkUnverified(true);
  int code_changes = 0;
  // Connected after SetCode above, so the count holds nothing but signals caused by the dialog.
  config_.CodeChanged.Connect([&] { ++code_changes; });
  PostUiTask(window_->window(), [&] {
    HWND dialog = window_->OpenDialogHandle(SimpleWindow::DialogKind::kConfigure);
    EXPECT_EQ(TextOf(::GetDlgItem(dialog, IDC_PIN_EDIT)), L"same-pin");
    EXPECT_EQ(::IsDlgButtonChecked(dialog, IDC_LINK_UNVERIFIED), BST_CHECKED);
    ::SendMessageW(::GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  });
  window_->OpenConfigureDialog();
  EXPECT_EQ(code_changes, 0);

  // Changes the PIN, a kind and the unverified choice, then cancels; none of the three may reach
  // config_. The PIN is replaced as a whole here, where typing would insert into the old one.
  PostUiTask(window_->window(), [&] {
    HWND dialog = window_->OpenDialogHandle(SimpleWindow::DialogKind::kConfigure);
    ::SetDlgItemTextW(dialog, IDC_PIN_EDIT, L"other-pin");
    ::SendMessageW(::GetDlgItem(dialog, IDC_LINK_IMAGE), BM_CLICK, 0, 0);
    ::SendMessageW(::GetDlgItem(dialog, IDC_LINK_UNVERIFIED), BM_CLICK, 0, 0);
    ::SendMessageW(::GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
  });
  window_->OpenConfigureDialog();
  EXPECT_EQ(config_.GetCode(), "same-pin");
  EXPECT_EQ(config_.GetLink(), static_cast<std::uint32_t>(kLinkText));
  EXPECT_TRUE(config_.GetLinkUnverified());
}

// The height (or, on one line, the width) the control's text needs in the control's font, and
// the height (width) the control has.
std::pair<LONG, LONG> NeededAndGiven(HWND control, bool wrapped) {
  RECT given{};
  ::GetClientRect(control, &given);
  // Starts as a copy because DT_WORDBREAK keeps the given width and lets the bottom grow to fit
  // the lines. With DT_SINGLELINE it is the right edge that moves to the text's width. DT_CALCRECT
  // measures without drawing.
  RECT needed = given;
  HDC dc = ::GetDC(control);
  // A fresh device context has the system font selected, so the control's own font is put in for
  // the measurement and the old one restored before the release.
  HGDIOBJ old =
      ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(control, WM_GETFONT, 0, 0)));
  const std::wstring text = TextOf(control);
  ::DrawTextW(dc, text.c_str(), -1, &needed,
              DT_CALCRECT | DT_NOPREFIX | (wrapped ? DT_WORDBREAK : DT_SINGLELINE));
  ::SelectObject(dc, old);
  ::ReleaseDC(control, dc);
  // A client rectangle starts at 0, 0, so bottom and right can stand for height and width.
  return wrapped ? std::pair{needed.bottom, given.bottom} : std::pair{needed.right, given.right};
}

// The notice tells why an older peer does not link, and goes as soon as the box that lets it
// link is ticked.
TEST_F(SimpleWindowTest, RefusedOlderPeersAreExplainedOnlyWhileTheirLinkIsOff) {
  // Lists all four combinations; the notice belongs to just one of them, refused and not allowed.
  const struct {
    bool refused;
    bool allowed;
    bool shown;
  } cases[] = {
      {false, false, false}, {true, false, true}, {true, true, false}, {false, true, false}};
  for (const auto& c : cases) {
    // The old window goes first, as it was built on the actions and the configuration that are
    // changed next.
    window_.reset();
    actions_.older_peers_refused = [refused = c.refused] { return refused; };
    config_.SetLinkUnverified(c.allowed);
    SetUp();
    bool ran = false;
    PostUiTask(window_->window(), [&] {
      HWND dialog = window_->OpenDialogHandle(SimpleWindow::DialogKind::kConfigure);
      ASSERT_NE(dialog, nullptr);
      HWND status = ::GetDlgItem(dialog, IDC_TRUST_STATUS);
      EXPECT_EQ(Shown(status), c.shown) << c.refused << c.allowed;
      if (c.refused) {
        EXPECT_EQ(TextOf(status),
                  L"A computer with this PIN cannot verify it (an older version). Turn on "
                  L"\"Link with computers that cannot verify the PIN\" to link with it.");
        const auto [needed, given] = NeededAndGiven(status, true);
        EXPECT_LE(needed, given) << "the whole notice fits";
        ::SendMessageW(::GetDlgItem(dialog, IDC_LINK_UNVERIFIED), BM_CLICK, 0, 0);
        // One click turns the box over, so the notice is now shown exactly where linking was
        // allowed at the start: {true, false} loses it and {true, true} gains it.
        EXPECT_EQ(Shown(status), c.allowed) << "follows the box";
      }
      ran = true;
      ::SendMessageW(::GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
    });
    window_->OpenConfigureDialog();
    EXPECT_TRUE(ran);
  }
}

TEST_F(SimpleWindowTest, AboutShowsThisComputersKeyWhenThereIsOne) {
  // Index 0 is the height with a key and index 1 the height without one, as code.empty() picks the
  // place.
  LONG heights[2] = {};
  for (std::string_view code : {"7K3Q 0ZXM ABCD EFGH JKMN", ""}) {
    window_.reset();
    // The view is copied into the action and refers to a string literal, so it stays valid after
    // this turn of the loop.
    actions_.own_key_code = [code] { return std::string(code); };
    SetUp();
    PostUiTask(window_->window(), [&] {
      HWND dialog = window_->OpenDialogHandle(SimpleWindow::DialogKind::kAbout);
      ASSERT_NE(dialog, nullptr);
      HWND key = ::GetDlgItem(dialog, IDC_KEY_CODE);
      EXPECT_EQ(Shown(key), !code.empty()) << code;
      RECT own{};
      ::GetWindowRect(dialog, &own);
      heights[code.empty()] = own.bottom - own.top;
      if (!code.empty()) {
        EXPECT_EQ(TextOf(key), L"This computer's key: 7K3Q 0ZXM ABCD EFGH JKMN");
        // The key stands on one line, so widths are compared here and not heights.
        const auto [needed, given] = NeededAndGiven(key, false);
        EXPECT_LE(needed, given) << "the code is not cut off";
      }
      ::SendMessageW(::GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    });
    window_->OpenDialog(SimpleWindow::DialogKind::kAbout);
  }
  EXPECT_GT(heights[0], heights[1]) << "without a key the line's room goes too";
  // Shows that the second task ran too: a height left at 0 would have satisfied the comparison
  // above.
  EXPECT_GT(heights[1], 0);
}

TEST_F(SimpleWindowTest, AboutAndUpdateDialogsShowTheVersions) {
  PostUiTask(window_->window(), [&] {
    HWND dialog = window_->OpenDialogHandle(SimpleWindow::DialogKind::kAbout);
    ASSERT_NE(dialog, nullptr);
    // The empty wide literal makes the version text joined to it wide as well.
    EXPECT_EQ(TextOf(::GetDlgItem(dialog, IDC_ABOUT_VERSION)), L"" ZELKO_PROJECT_VERSION);
    ::SendMessageW(::GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  });
  window_->OpenDialog(SimpleWindow::DialogKind::kAbout);
  EXPECT_EQ(window_->OpenDialogHandle(SimpleWindow::DialogKind::kAbout), nullptr);
  EXPECT_EQ(PadVersionLabel(L"1.0.2"), L"   1.0.2   ");
  EXPECT_EQ(PadVersionLabel(L"10.20.30"), L"10.20.30");
}

// --- the tray menu -------------------------------------------------------------------------------

bool g_menu_ended = false;

// A thread timer's call: it comes only while a message loop runs, here the menu's own.
void CALLBACK EndTrackedMenu(HWND, UINT, UINT_PTR, DWORD) {
  ::EndMenu();
  // A timer callback has no parameter for the test's own data, so the result goes through a
  // global, which the test clears beforehand.
  g_menu_ended = true;
}

// Tracked as a notification icon's menu must be: its window in the foreground, and a message
// posted to it once the menu is gone, or the next opening closes at once.
TEST_F(SimpleWindowTest, TheTrayMenuLeavesAMessageForItsWindowOnceClosed) {
  HWND window = window_->window();
  // Empties the queue first, so that a WM_NULL from the window's start is not taken for the
  // menu's.
  PumpFor(200);
  g_menu_ended = false;
  // Set before the menu opens, since ShowTrayMenu does not return while the menu is up. After 300
  // ms the menu's own loop makes the call that closes it.
  const UINT_PTR timer = ::SetTimer(nullptr, 0, 300, &EndTrackedMenu);
  ASSERT_NE(timer, 0u);
  window_->ShowTrayMenu();
  ::KillTimer(nullptr, timer);
  EXPECT_TRUE(g_menu_ended) << "the menu was not tracked";
  bool posted = false;
  MSG message;
  // Takes the window's messages out by hand, as dispatching WM_NULL would leave no trace to check.
  while (::PeekMessageW(&message, window, 0, 0, PM_REMOVE)) {
    posted |= message.message == WM_NULL;
  }
  EXPECT_TRUE(posted);
}

// --- the tray menu's items ----------------------------------------------------------------------

struct MenuItem {
  // The fields stand in the order of the braced return in ItemAt; moving one here means moving it
  // there.
  UINT id = 0;
  std::wstring caption;
  // Travels in the item's data field, apart from the id, which is a mere running number.
  std::int64_t command = 0;
  UINT type = 0;
  UINT state = 0;
  HBITMAP image = nullptr;
  HMENU submenu = nullptr;
};

MenuItem ItemAt(HMENU menu, UINT position) {
  wchar_t caption[256] = {};
  // The mask names the fields to fetch, and TRUE in the call makes the second argument a position,
  // not an id. If the call fails the fields stay zero and the caption empty, so the caller's
  // comparisons fail.
  MENUITEMINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask =
      MIIM_ID | MIIM_STRING | MIIM_DATA | MIIM_FTYPE | MIIM_STATE | MIIM_BITMAP | MIIM_SUBMENU;
  info.dwTypeData = caption;
  info.cch = 256;
  ::GetMenuItemInfoW(menu, position, TRUE, &info);
  return {info.wID,     caption,     static_cast<std::int64_t>(info.dwItemData),
          info.fType,   info.fState, info.hbmpItem,
          info.hSubMenu};
}

TEST(TrayMenu, ItemsTakeRunningIdsDepthFirstAndCarryTheirCommands) {
  TrayMenuImages images;
  images.Make(::GetModuleHandleW(nullptr));
  ASSERT_NE(images.padlock, nullptr);
  ASSERT_NE(images.windows, nullptr);
  TrayMenuState state;
  // The two peers cover opposite cases: bob is verified and has a known system, while eve has an
  // unknown one, is not verified and is being linked again.
  state.active_peers.push_back({"bob", "10.0.0.2", 12, 3, PeerSystem::kWindows, true});
  state.active_peers.push_back({"eve", "10.0.0.3", 0, 1, PeerSystem::kUnknown, false, true});
  state.start_at_login = true;
  state.update_state = UpdateState::UpdateFound;
  state.update_version = "1.2.0";
  // Advanced by CreatePopMenu for each item, separators included, with a submenu's items numbered
  // right after their parent: Configure 4096, separator 4097, Peers 4098, bob 4099, eve 4100, then
  // 4101 onward up to Exit at 4106.
  UINT running_id = kFirstMenuItemId;
  HMENU menu = CreatePopMenu(BuildTrayMenu(state, images), running_id);
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(::GetMenuItemCount(menu), 9);
  EXPECT_EQ(running_id, kFirstMenuItemId + 11);  // nine items and two peers

  const MenuItem configure = ItemAt(menu, 0);
  EXPECT_EQ(configure.id, 4096u);
  EXPECT_EQ(configure.caption, L"Configure");
  EXPECT_EQ(configure.command, CMD_CONFIGURE);
  EXPECT_EQ(configure.image, images.padlock);
  EXPECT_TRUE(ItemAt(menu, 1).type & MFT_SEPARATOR);

  const MenuItem peers = ItemAt(menu, 2);
  EXPECT_EQ(peers.id, 4098u);
  ASSERT_NE(peers.submenu, nullptr);
  const MenuItem bob = ItemAt(peers.submenu, 0);
  EXPECT_EQ(bob.id, 4099u);  // before the items after the submenu
  EXPECT_EQ(bob.caption, L"bob@10.0.0.2 (\u219112 \u21933)");
  EXPECT_EQ(bob.command, CMD_PEER);
  EXPECT_EQ(bob.image, images.windows);
  EXPECT_EQ(bob.state & MFS_GRAYED, 0u);
  // Being linked again: greyed, and it says why.
  const MenuItem eve = ItemAt(peers.submenu, 1);
  EXPECT_EQ(eve.caption, L"eve@10.0.0.3 (\u21910 \u21931) (not verified) (reconnecting)");
  EXPECT_EQ(eve.image, nullptr);
  EXPECT_EQ(eve.state & MFS_GRAYED, static_cast<UINT>(MFS_GRAYED));

  const MenuItem login = ItemAt(menu, 4);
  EXPECT_EQ(login.id, 4102u);
  // The item carries the command for the opposite state: start at login is on here, so choosing it
  // turns it off.
  EXPECT_EQ(login.command, CMD_LOGIN_OFF);
  EXPECT_TRUE(login.state & MFS_CHECKED);
  const MenuItem update = ItemAt(menu, 5);
  EXPECT_EQ(update.caption, L"Found new version 1.2.0!");
  EXPECT_EQ(update.command, CMD_SHOW_UPDATE);
  EXPECT_EQ(update.image, images.update);
  const MenuItem exit = ItemAt(menu, 8);
  EXPECT_EQ(exit.id, 4106u);
  EXPECT_EQ(exit.caption, L"Exit");
  EXPECT_EQ(exit.command, CMD_EXIT);
  ::DestroyMenu(menu);
}

TEST(TrayMenu, UpdateItemFollowsTheUpdateState) {
  // The command is the same in these four states; the disabled flag keeps it from being chosen
  // outside Idle. UpdateFound, which has a command of its own, is covered by the test above.
  const struct {
    UpdateState state;
    const wchar_t* caption;
    std::int64_t command;
    bool disabled;
  } cases[] = {
      {UpdateState::Uninitialized, L"", CMD_CHECK_UPDATES, true},
      {UpdateState::Idle, L"Check for Updates", CMD_CHECK_UPDATES, false},
      {UpdateState::Checking, L"Checking for Updates...", CMD_CHECK_UPDATES, true},
      {UpdateState::Updating, L"Updating...", CMD_CHECK_UPDATES, true},
  };
  for (const auto& c : cases) {
    TrayMenuState state;
    state.update_state = c.state;
    // Looks at the item specifications directly, without a real menu, so images that were never
    // made will do.
    const auto items = BuildTrayMenu(state, TrayMenuImages{});
    // The same position as in the real menu above, so an item added before it shifts the indexes
    // in both tests.
    const MenuItemSpec& update = items[5];
    EXPECT_EQ(update.caption, c.caption);
    EXPECT_EQ(update.command, c.command);
    EXPECT_EQ(update.disabled, c.disabled);
    // No peer streaming: "Peers" is a plain item that does nothing.
    EXPECT_TRUE(items[2].children.empty());
    EXPECT_EQ(items[2].command, 0);
    EXPECT_EQ(items[4].command, CMD_LOGIN_ON);
  }
}

}  // namespace
