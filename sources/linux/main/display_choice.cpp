/*
 * Decides from a snapshot of the environment which display to start on, and words the outcome for
 * the terminal or the log. ChooseDisplay makes the decision, and the two text functions split its
 * results between them: for each use exactly one of them returns text. An empty NoDisplayMessage
 * therefore means that the program can start.
 */
#include "linux/main/display_choice.h"

#include <fmt/format.h>

namespace zelko {

DisplayChoice ChooseDisplay(const DisplayEnvironment& environment) {
  const bool wayland = !environment.wayland_display.empty();
  // A DISPLAY that is set but does not answer counts as no X display: with WAYLAND_DISPLAY also
  // set the result is kWaylandOnly, with force_xcb false.
  const bool x = !environment.x_display.empty() && environment.x_answers;
  // Qt does not go by WAYLAND_DISPLAY alone: it picks Wayland where XDG_SESSION_TYPE says
  // "wayland", even for a program started with only DISPLAY set. Whenever an X display answers,
  // the X platform is named outright.
  const bool force_xcb = x && environment.chosen_platform.empty();
  // Must come before the plain X test, which would also match here and report kX11.
  if (x && wayland) return {DisplayUse::kXBesideWayland, force_xcb};
  if (x) return {DisplayUse::kX11, force_xcb};
  if (wayland) return {DisplayUse::kWaylandOnly, false};
  return {DisplayUse::kNone, false};
}

std::string NoDisplayMessage(DisplayUse use) {
  switch (use) {
    case DisplayUse::kWaylandOnly:
      return "zelko: this Wayland session offers no X display (XWayland), and on Wayland a "
             "program in the background cannot watch the clipboard. Turn XWayland on in the "
             "desktop's settings (on Debian: install the xwayland package) or log in to an X11 "
             "session, then start Zelko again.\n";
    case DisplayUse::kNone:
      return "zelko: no graphical session found (DISPLAY or WAYLAND_DISPLAY must name a running "
             "desktop session); Zelko runs in the tray of a desktop session.\n";
    case DisplayUse::kX11:
    case DisplayUse::kXBesideWayland:
      break;
  }
  return {};
}

std::string DisplayInUse(const DisplayChoice& choice, const DisplayEnvironment& environment) {
  // force_xcb is set only when the user chose no platform, so neither value hides the other.
  const std::string platform = choice.force_xcb ? std::string("xcb") : environment.chosen_platform;
  // {:?} quotes and escapes the value, so a line break in an environment variable cannot split the
  // log line.
  const std::string qt =
      platform.empty() ? std::string() : fmt::format(", Qt platform {:?}", platform);
  switch (choice.use) {
    case DisplayUse::kX11:
      return fmt::format("MAIN: using the X display {:?}{}", environment.x_display, qt);
    case DisplayUse::kXBesideWayland:
      return fmt::format("MAIN: using the X display {:?} beside the Wayland display {:?}{}",
                         environment.x_display, environment.wayland_display, qt);
    case DisplayUse::kWaylandOnly:
    case DisplayUse::kNone:
      break;
  }
  return {};
}

}  // namespace zelko
