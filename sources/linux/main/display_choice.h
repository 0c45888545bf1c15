#pragma once

// Which display the program starts on. The clipboard is watched through Qt's X11 platform: on
// Wayland a client hears of clipboard changes only while one of its windows has the keyboard
// focus, which a program living in the tray never has. So where a Wayland session also offers
// an X display (XWayland), the X display is used; where it offers none, the program says how to
// get one instead of starting blind.

#include <string>

namespace zelko {

struct DisplayEnvironment {
  std::string wayland_display;  // WAYLAND_DISPLAY; empty when unset
  std::string x_display;        // DISPLAY; empty when unset
  bool x_answers = false;       // a connection to the X display succeeded
  std::string chosen_platform;  // QT_QPA_PLATFORM as the user set it; empty when unset
};

enum class DisplayUse {
  kX11,             // an X session
  kXBesideWayland,  // a Wayland session's X display (XWayland)
  kWaylandOnly,     // a Wayland session without an X display: not started
  kNone,            // no display at all: not started
};

struct DisplayChoice {
  DisplayUse use = DisplayUse::kNone;
  // Set QT_QPA_PLATFORM=xcb before the QApplication is made, so that Qt cannot pick Wayland.
  // Never when the user chose a platform.
  bool force_xcb = false;
};

DisplayChoice ChooseDisplay(const DisplayEnvironment& environment);

// What the terminal is told when the program cannot start on `use` (kWaylandOnly, kNone); one
// line with its end of line. Empty for the uses it starts on.
std::string NoDisplayMessage(DisplayUse use);

// The log line saying which display is used; empty for the uses it does not start on.
std::string DisplayInUse(const DisplayChoice& choice, const DisplayEnvironment& environment);

}  // namespace zelko
