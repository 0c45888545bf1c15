#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <memory>

#include "linux/clipboard_qt/x_server.h"

namespace zelko::testing {

// The test program's own X server and the Qt application that runs against it (xcb).
class XSession : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << "Xvfb did not start";
    static int argc = 1;
    static char name[] = "clipboard_qt_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QGuiApplication>(argc, argv);
  }

  void TearDown() override {
    app_.reset();
    server_.Stop();
  }

 private:
  XServer server_;
  std::unique_ptr<QGuiApplication> app_;
};

}  // namespace zelko::testing
