#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace zelko {

// The dialog procedures of About (101), Configure (102) and Software Update (103); each is run
// by SimpleWindow::OpenDialog with the SimpleWindow as its creation parameter.
INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK ConfigureDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK UpdateDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

inline constexpr int kMaxPinLength = 16;
// Below this length the dialog warns that the PIN can be guessed from the announcements.
inline constexpr int kMinSafePinLength = 8;

// A version text of n < 8 characters gets 8 - n spaces before and after it.
std::wstring PadVersionLabel(std::wstring_view version);

// Opens an http or https address with the shell; anything else is refused with a warn line and
// false. The shell's own failure is not reported.
bool OpenWebAddress(const std::string& address);

// The addresses the dialogs open.
std::string MakerAddress();
std::string DonationAddress();
std::string FallbackReleaseNotesAddress();

}  // namespace zelko
