/*
 * Runs the Configure, About and Update dialogs of a SimpleWindow. Each procedure gets the window's
 * pointer as the WM_INITDIALOG parameter; StartDialog keeps it in DWLP_USER and records the
 * dialog's handle in the window's slot for that kind, and later messages fetch the pointer back
 * through OwnerOf until EndDialogAndClear empties the slot. Configure copies the ConfigManager's
 * settings into its controls and writes them back only on OK. About and Update take their text and
 * work from the callables in the owner's actions, testing each for being set before the call. Web
 * pages open through OpenWebAddress.
 */
#include "win32/simple_window/dialogs.h"

#include <commctrl.h>
#include <shellapi.h>

#include <cstdint>

#include "app/tray_actions.h"
#include "common/logging.h"
#include "common/masked_text.h"
#include "common/version.h"
#include "config/config_manager.h"
#include "config/peer_addresses.h"
#include "update/web_address.h"
#include "win32/os_access_win32/wide_text.h"
#include "win32/simple_window/resource_ids.h"
#include "win32/simple_window/simple_window.h"

namespace zelko {
namespace {

// These are constexpr, so the masking is done while compiling; the address functions further down
// unmask the blocks again at each call.
constexpr auto kMakerBlocks = MaskText<64>(L"https://zelko.example/", 0x4D616B6572416464);
constexpr auto kDonationBlocks = MaskText<64>(L"https://zelko.example/donate", 0x446F6E6174654164);
constexpr auto kReleaseNotesBlocks =
    MaskText<64>(L"https://zelko.example/releases", 0x52656C656173654E);

constexpr COLORREF kHintColour = RGB(105, 105, 105);
constexpr COLORREF kWarningColour = RGB(170, 60, 0);
constexpr COLORREF kRunningVersionColour = RGB(255, 130, 71);
constexpr COLORREF kNewVersionColour = RGB(34, 139, 34);
// The height of About's last line, this computer's key (resources.rc).
constexpr int kKeyLineUnits = 12;

// Null until StartDialog has stored the pointer. Messages can reach a dialog procedure before
// WM_INITDIALOG, so callers test the result.
SimpleWindow* OwnerOf(HWND dialog) {
  return reinterpret_cast<SimpleWindow*>(::GetWindowLongPtrW(dialog, DWLP_USER));
}

// Fills an icon control with icon `icon_id` drawn at the control's size. Shared icons are
// cached by the system, so opening a dialog again makes nothing new.
void SetIconControl(HWND dialog, int control_id, HINSTANCE instance, int icon_id) {
  HWND control = ::GetDlgItem(dialog, control_id);
  RECT area{};
  // A client area starts at 0,0, so its right and bottom are the width and height passed on to
  // LoadImageW.
  if (!control || !::GetClientRect(control, &area)) return;
  HANDLE icon = ::LoadImageW(instance, MAKEINTRESOURCEW(icon_id), IMAGE_ICON, area.right,
                             area.bottom, LR_SHARED);
  // The handle is not kept or destroyed here: an icon loaded with LR_SHARED belongs to the system
  // and must not be passed to DestroyIcon.
  if (icon) ::SendMessageW(control, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
}

// The steps every dialog takes when it starts: its SimpleWindow, its handle in the window's
// slot, its icons (title bar and task switcher), centred on the desktop.
SimpleWindow* StartDialog(HWND dialog, LPARAM lparam, SimpleWindow::DialogKind kind) {
  // The parameter must point to a SimpleWindow that outlives the dialog; it is used at once,
  // without a null test.
  auto* owner = reinterpret_cast<SimpleWindow*>(lparam);
  ::SetWindowLongPtrW(dialog, DWLP_USER, lparam);
  owner->DialogSlot(kind) = dialog;
  ::SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(owner->small_icon()));
  ::SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(owner->large_icon()));
  SetIconControl(dialog, IDC_DIALOG_ICON, owner->instance(), IDI_APPLICATION_ICON);
  // Centres by the size the dialog has now, so a change of height has to come earlier. On a
  // desktop 1920 pixels wide with its left edge at 0, a dialog 400 wide gets its left edge at
  // (1920 - 400) / 2 = 760.
  RECT desk{};
  RECT own{};
  ::GetWindowRect(::GetDesktopWindow(), &desk);
  ::GetWindowRect(dialog, &own);
  const int width = own.right - own.left;
  const int height = own.bottom - own.top;
  ::SetWindowPos(dialog, nullptr, desk.left + (desk.right - desk.left - width) / 2,
                 desk.top + (desk.bottom - desk.top - height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return owner;
}

// `kind` must be the one given to StartDialog, or another dialog's slot is emptied and this one
// keeps a stale handle. EndDialog only marks the dialog for closing; the window goes once the
// procedure has returned, and `result` becomes the return value of the modal call.
void EndDialogAndClear(HWND dialog, INT_PTR result, SimpleWindow::DialogKind kind) {
  if (SimpleWindow* owner = OwnerOf(dialog)) owner->DialogSlot(kind) = nullptr;
  ::EndDialog(dialog, result);
}

// Coloured text on the dialog's own background.
INT_PTR Coloured(WPARAM wparam, COLORREF colour) {
  HDC dc = reinterpret_cast<HDC>(wparam);
  ::SetTextColor(dc, colour);
  ::SetBkMode(dc, TRANSPARENT);
  // For WM_CTLCOLORSTATIC a dialog procedure returns the brush itself instead of TRUE. A stock
  // brush needs no deletion, so nothing leaks however often the control is painted.
  return reinterpret_cast<INT_PTR>(::GetStockObject(NULL_BRUSH));
}

// Returns at most `max_characters` UTF-16 units and cuts off the rest. An empty control and a
// failed read both give an empty string.
std::wstring ControlText(HWND dialog, int id, int max_characters) {
  std::wstring text(static_cast<std::size_t>(max_characters) + 1, L'\0');
  // The size passed counts the terminating null while the returned length does not: for a limit of
  // 255 the buffer has 256 places and the string is then cut to what was copied.
  const int length = ::GetDlgItemTextW(dialog, id, text.data(), max_characters + 1);
  text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
  return text;
}

// Call it for WM_NOTIFY alone, where lparam points to an NMHDR. NM_RETURN is the Enter key on a
// focused link, so the link works without a mouse.
bool IsLinkClick(LPARAM lparam, int id) {
  const auto* header = reinterpret_cast<const NMHDR*>(lparam);
  return header->idFrom == static_cast<UINT_PTR>(id) &&
         (header->code == NM_CLICK || header->code == NM_RETURN);
}

// --- Configure ---------------------------------------------------------------------------------

void UpdateConfigureState(HWND dialog) {
  // Counts UTF-16 units, as StoreConfigure does. An empty PIN disables OK and shows no warning; a
  // short one shows the warning and leaves OK enabled.
  const int length = ::GetWindowTextLengthW(::GetDlgItem(dialog, IDC_PIN_EDIT));
  ::EnableWindow(::GetDlgItem(dialog, IDOK), length >= 1 && length <= kMaxPinLength);
  // The announcement on the LAN carries a salted SHA-1 of the PIN: anyone on the network can
  // test guesses against it offline, and all PINs of a few characters are tried in seconds.
  // Short PINs stay allowed (the user may accept that on a home network); the dialog says so.
  ::ShowWindow(::GetDlgItem(dialog, IDC_SHORT_PIN_WARNING),
               length >= 1 && length < kMinSafePinLength ? SW_SHOW : SW_HIDE);
}

void UpdateTrustStatus(HWND dialog) {
  HWND status = ::GetDlgItem(dialog, IDC_TRUST_STATUS);
  // The notice's own text serves as the flag: InitConfigure fills it after a refusal, and while it
  // is empty the notice stays hidden whatever the box says.
  const bool refused = ::GetWindowTextLengthW(status) > 0;
  const bool allowed = ::IsDlgButtonChecked(dialog, IDC_LINK_UNVERIFIED) == BST_CHECKED;
  ::ShowWindow(status, refused && !allowed ? SW_SHOW : SW_HIDE);
}

// EM_LIMITTEXT restricts what the user types, not text set by the program. A stored PIN over the
// limit would therefore appear in full, and UpdateConfigureState would keep OK disabled until it
// is shortened.
void InitConfigure(HWND dialog, SimpleWindow& owner) {
  ConfigManager& config = owner.config();
  SetIconControl(dialog, IDC_HINT_ICON, owner.instance(), IDI_INFORMATION_ICON);
  ::SendDlgItemMessageW(dialog, IDC_PIN_EDIT, EM_LIMITTEXT, kMaxPinLength, 0);
  ::SetDlgItemTextW(dialog, IDC_PIN_EDIT, Utf8ToWide(config.GetCode()).c_str());
  ::SendDlgItemMessageW(dialog, IDC_PEERS_EDIT, EM_LIMITTEXT,
                        kMaxPeerAddresses * (kMaxPeerHostBytes + 8), 0);
  ::SetDlgItemTextW(dialog, IDC_PEERS_EDIT, Utf8ToWide(config.GetPeerAddresses()).c_str());
  // Read once, so the status line does not follow changes while the dialog is open.
  const std::string problems =
      owner.actions().manual_peer_problems ? owner.actions().manual_peer_problems() : "";
  if (!problems.empty()) {
    ::SetDlgItemTextW(dialog, IDC_PEER_STATUS, Utf8ToWide("Not reached: " + problems).c_str());
    ::ShowWindow(::GetDlgItem(dialog, IDC_PEER_STATUS), SW_SHOW);
  }
  const std::uint32_t link = config.GetLink();
  ::CheckDlgButton(dialog, IDC_LINK_TEXT, (link & kLinkText) ? BST_CHECKED : BST_UNCHECKED);
  ::CheckDlgButton(dialog, IDC_LINK_IMAGE, (link & kLinkImage) ? BST_CHECKED : BST_UNCHECKED);
  ::CheckDlgButton(dialog, IDC_LINK_FILE, (link & kLinkFile) ? BST_CHECKED : BST_UNCHECKED);
  ::EnableWindow(::GetDlgItem(dialog, IDC_LINK_POINTER), FALSE);
  ::EnableWindow(::GetDlgItem(dialog, IDC_LINK_KEYBOARD), FALSE);
  ::CheckDlgButton(dialog, IDC_LINK_UNVERIFIED,
                   config.GetLinkUnverified() ? BST_CHECKED : BST_UNCHECKED);
  // Read once, as the dialog opens: the notice gets its text only when an older peer was
  // refused, and shows while the box that would let it link is off.
  if (owner.actions().older_peers_refused && owner.actions().older_peers_refused()) {
    ::SetDlgItemTextW(dialog, IDC_TRUST_STATUS, Utf8ToWide(kOlderPeersRefusedNotice).c_str());
  }
  UpdateConfigureState(dialog);
  // CheckDlgButton sends no BN_CLICKED, so the notice would not match the box just set without
  // this call. It has to follow both the box and the notice's text.
  UpdateTrustStatus(dialog);
}

void StoreConfigure(HWND dialog, ConfigManager& config) {
  // Built from zero and stored whole, so a box that is off clears its bit. With only text and file
  // checked the result is kLinkText | kLinkFile.
  std::uint32_t link = 0;
  if (::IsDlgButtonChecked(dialog, IDC_LINK_TEXT) == BST_CHECKED) link |= kLinkText;
  if (::IsDlgButtonChecked(dialog, IDC_LINK_IMAGE) == BST_CHECKED) link |= kLinkImage;
  if (::IsDlgButtonChecked(dialog, IDC_LINK_FILE) == BST_CHECKED) link |= kLinkFile;
  if (::IsDlgButtonChecked(dialog, IDC_LINK_POINTER) == BST_CHECKED) link |= kLinkPointer;
  if (::IsDlgButtonChecked(dialog, IDC_LINK_KEYBOARD) == BST_CHECKED) link |= kLinkKeyboard;
  config.SetLink(link);
  // Before the PIN: a first PIN starts linking, which then reads the list and the choice on
  // older peers already stored.
  const int peers_limit = static_cast<int>(kMaxPeerAddresses * (kMaxPeerHostBytes + 8));
  config.SetPeerAddresses(WideToUtf8(ControlText(dialog, IDC_PEERS_EDIT, peers_limit)));
  config.SetLinkUnverified(::IsDlgButtonChecked(dialog, IDC_LINK_UNVERIFIED) == BST_CHECKED);
  // Reads up to 255 units instead of cutting at kMaxPinLength. While that limit is below 255, a
  // longer text fails the test below and the stored PIN stays, rather than being replaced by the
  // first part of what was typed. The other settings are stored by then either way.
  const std::wstring pin = ControlText(dialog, IDC_PIN_EDIT, 255);
  if (!pin.empty() && pin.size() <= static_cast<std::size_t>(kMaxPinLength)) {
    config.SetCode(WideToUtf8(pin));
  }
}

// --- About ---------------------------------------------------------------------------------------

// Two users read their codes to each other to be sure they paired with one another. Without a
// key the line is left out and the dialog loses its height.
void ShowKeyCode(HWND dialog, const SimpleWindow& owner) {
  const std::string code =
      owner.actions().own_key_code ? owner.actions().own_key_code() : std::string();
  if (!code.empty()) {
    ::SetDlgItemTextW(dialog, IDC_KEY_CODE, Utf8ToWide("This computer's key: " + code).c_str());
    return;
  }
  ::ShowWindow(::GetDlgItem(dialog, IDC_KEY_CODE), SW_HIDE);
  // MapDialogRect turns dialog units into pixels for this dialog's font: where the font's base
  // height is 16 pixels, 12 units become 12 * 16 / 8 = 24. If either call fails, the dialog keeps
  // its height and shows a blank line.
  RECT line{0, 0, 0, kKeyLineUnits};
  RECT own{};
  if (!::MapDialogRect(dialog, &line) || !::GetWindowRect(dialog, &own)) return;
  ::SetWindowPos(dialog, nullptr, 0, 0, own.right - own.left, own.bottom - own.top - line.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

// Adds 8 minus the length in spaces on both sides, so the total width varies: "1.2.3" has 5
// characters and gets 3 spaces each side, 11 in all. An empty version gives 16 spaces, and one of
// 8 or more characters is returned as it is.
std::wstring PadVersionLabel(std::wstring_view version) {
  if (version.size() >= 8) return std::wstring(version);
  const std::wstring pad(8 - version.size(), L' ');
  return pad + std::wstring(version) + pad;
}

// ShellExecuteW starts programs and opens files as readily as web pages, so the address is tested
// first. True means that it was handed to the shell, not that a browser opened.
bool OpenWebAddress(const std::string& address) {
  if (!IsWebAddress(address)) {
    LOG_WARN("SimpleWindow: refused to open {:?}: only http and https addresses are opened",
             address);
    return false;
  }
  ::ShellExecuteW(nullptr, L"open", Utf8ToWide(address).c_str(), nullptr, nullptr, SW_SHOW);
  return true;
}

std::string MakerAddress() { return WideToUtf8(UnmaskText(kMakerBlocks)); }
std::string DonationAddress() { return WideToUtf8(UnmaskText(kDonationBlocks)); }
std::string FallbackReleaseNotesAddress() { return WideToUtf8(UnmaskText(kReleaseNotesBlocks)); }

INT_PTR CALLBACK ConfigureDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  constexpr auto kKind = SimpleWindow::DialogKind::kConfigure;
  switch (message) {
    case WM_INITDIALOG:
      // StartDialog runs first, as the argument, so the owner is already stored when filling the
      // controls sends notifications back to this procedure.
      InitConfigure(dialog, *StartDialog(dialog, lparam, kKind));
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDC_PIN_EDIT:
          if (HIWORD(wparam) == EN_CHANGE) UpdateConfigureState(dialog);
          return TRUE;
        case IDC_LINK_UNVERIFIED:
          if (HIWORD(wparam) == BN_CLICKED) UpdateTrustStatus(dialog);
          return TRUE;
        case IDOK:
          // Stores first: a new PIN starts linking inside this handler.
          if (SimpleWindow* owner = OwnerOf(dialog)) StoreConfigure(dialog, owner->config());
          EndDialogAndClear(dialog, IDOK, kKind);
          return TRUE;
        // Esc and the title bar's close button arrive here too. Nothing needs undoing, since the
        // controls are written to the configuration only on IDOK.
        case IDCANCEL:
          EndDialogAndClear(dialog, IDCANCEL, kKind);
          return TRUE;
        default:
          return FALSE;
      }
    case WM_CTLCOLORSTATIC: {
      // Here lparam is the control's handle and wparam its device context. Returning FALSE leaves
      // a control in the default colours.
      const int id = ::GetDlgCtrlID(reinterpret_cast<HWND>(lparam));
      if (id == IDC_PIN_HINT) return Coloured(wparam, kHintColour);
      if (id == IDC_SHORT_PIN_WARNING || id == IDC_PEER_STATUS || id == IDC_TRUST_STATUS) {
        return Coloured(wparam, kWarningColour);
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  constexpr auto kKind = SimpleWindow::DialogKind::kAbout;
  switch (message) {
    case WM_INITDIALOG:
      // Before StartDialog centres the dialog: the key's line may take its height away.
      ShowKeyCode(dialog, *reinterpret_cast<SimpleWindow*>(lparam));
      // DWLP_USER is set only from here on, which is why ShowKeyCode was given the owner from
      // lparam.
      StartDialog(dialog, lparam, kKind);
      ::SetDlgItemTextW(dialog, IDC_ABOUT_VERSION, Utf8ToWide(kZelkoVersion).c_str());
      return TRUE;
    case WM_NOTIFY:
      if (IsLinkClick(lparam, IDC_MAKER_LINK)) {
        OpenWebAddress(MakerAddress());
        return TRUE;
      }
      return FALSE;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        // Unlike the maker's link, which leaves the dialog open, this button closes it after
        // handing over the address.
        case IDC_DONATE:
          OpenWebAddress(DonationAddress());
          EndDialogAndClear(dialog, IDOK, kKind);
          return TRUE;
        case IDOK:
        case IDCANCEL:
          EndDialogAndClear(dialog, LOWORD(wparam), kKind);
          return TRUE;
        default:
          return FALSE;
      }
    default:
      return FALSE;
  }
}

INT_PTR CALLBACK UpdateDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  constexpr auto kKind = SimpleWindow::DialogKind::kUpdate;
  switch (message) {
    case WM_INITDIALOG: {
      SimpleWindow* owner = StartDialog(dialog, lparam, kKind);
      const TrayMenuState state =
          owner->actions().menu_state ? owner->actions().menu_state() : TrayMenuState{};
      ::SetDlgItemTextW(dialog, IDC_RUNNING_VERSION,
                        PadVersionLabel(Utf8ToWide(kZelkoVersion)).c_str());
      ::SetDlgItemTextW(dialog, IDC_NEW_VERSION,
                        PadVersionLabel(Utf8ToWide(state.update_version)).c_str());
      return TRUE;
    }
    case WM_CTLCOLORSTATIC: {
      const int id = ::GetDlgCtrlID(reinterpret_cast<HWND>(lparam));
      if (id == IDC_RUNNING_VERSION) return Coloured(wparam, kRunningVersionColour);
      if (id == IDC_NEW_VERSION) return Coloured(wparam, kNewVersionColour);
      return FALSE;
    }
    case WM_NOTIFY:
      if (IsLinkClick(lparam, IDC_RELEASE_NOTES)) {
        SimpleWindow* owner = OwnerOf(dialog);
        std::string notes = owner && owner->actions().update_release_notes
                                ? owner->actions().update_release_notes()
                                : std::string();
        // The fallback covers only an empty answer. Notes with an address that OpenWebAddress
        // refuses open nothing.
        OpenWebAddress(notes.empty() ? FallbackReleaseNotesAddress() : notes);
        return TRUE;
      }
      return FALSE;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDC_INSTALL_UPDATE:
          if (SimpleWindow* owner = OwnerOf(dialog); owner && owner->actions().install_update) {
            // Runs inside this handler, with the dialog still open and its slot still set; the
            // dialog closes only after the callable returns.
            owner->actions().install_update();
          }
          EndDialogAndClear(dialog, IDOK, kKind);
          return TRUE;
        case IDCANCEL:
          EndDialogAndClear(dialog, IDCANCEL, kKind);
          return TRUE;
        default:
          return FALSE;
      }
    default:
      return FALSE;
  }
}

}  // namespace zelko
