#pragma once

#include <QApplication>
#include <cstdlib>

namespace zelko::testing {

// One QApplication for the whole test binary, on the offscreen platform unless a display is
// asked for explicitly.
inline QApplication& TestApp() {
  static int argc = 1;
  static char name[] = "zelko-test";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("ZELKO_TEST_USE_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static auto* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace zelko::testing
