#include "linux/simple_window/dialogs.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "config/config_manager.h"
#include "config/memory_settings.h"
#include "linux/simple_window/qt_app.h"
#include "linux/simple_window/simple_window.h"
#include "support/log_capture.h"

using namespace zelko;
using zelko::testing::MemorySettings;

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelko::testing::TestApp();
    config.Initialize();
  }
  MemorySettings store;
  ConfigManager config{store, "pc"};
};

TEST_F(DialogTest, OkIsEnabledOnlyForOneToSixteenCharacters) {
  ConfigureDialog dialog(config);
  EXPECT_FALSE(dialog.ok_button()->isEnabled());
  QTest::keyClicks(dialog.pin_edit(), "1");
  EXPECT_TRUE(dialog.ok_button()->isEnabled());
  QTest::keyClicks(dialog.pin_edit(), "234567890abcdefXYZ");  // 19 typed, 16 kept
  EXPECT_EQ(dialog.pin_edit()->text(), "1234567890abcdef");
  EXPECT_TRUE(dialog.ok_button()->isEnabled());
  dialog.pin_edit()->clear();
  EXPECT_FALSE(dialog.ok_button()->isEnabled());
}

TEST_F(DialogTest, ShortPinsAreWarnedAboutButAccepted) {
  struct Case {
    const char* pin;
    bool warned;
  } cases[] = {{"", false},
               {"1", true},
               {"1234567", true},
               {"12345678", false},
               {"1234567890abcdef", false}};
  ConfigureDialog dialog(config);
  dialog.show();
  for (const auto& c : cases) {
    dialog.pin_edit()->clear();
    QTest::keyClicks(dialog.pin_edit(), c.pin);
    EXPECT_EQ(dialog.short_pin_warning()->isVisible(), c.warned) << c.pin;
    EXPECT_EQ(dialog.ok_button()->isEnabled(), *c.pin != '\0') << c.pin;
  }
  // A stored short PIN shows the warning as the dialog opens.
  config.SetCode("2468");
  ConfigureDialog reopened(config);
  reopened.show();
  EXPECT_TRUE(reopened.short_pin_warning()->isVisible());
  EXPECT_NE(reopened.short_pin_warning()->text().indexOf("8 characters"), -1);
}

TEST_F(DialogTest, OkAfterFirstStartStoresSevenAndThePin) {
  config.SetLink(kFirstRunLink);
  int changed = 0;
  config.CodeChanged.Connect([&] { ++changed; });
  ConfigureDialog dialog(config);
  EXPECT_TRUE(dialog.check(1012)->isChecked());
  EXPECT_TRUE(dialog.check(1013)->isChecked());
  EXPECT_TRUE(dialog.check(1014)->isChecked());
  EXPECT_FALSE(dialog.check(1015)->isEnabled());
  EXPECT_FALSE(dialog.check(1016)->isEnabled());
  QTest::keyClicks(dialog.pin_edit(), "2468");
  QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
  EXPECT_EQ(config.GetLink(), 7u);
  EXPECT_EQ(config.GetCode(), "2468");
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(DialogTest, UncheckedTextAndUnchangedPinStoreLinkOnly) {
  config.SetLink(7);
  config.SetCode("1111");
  int changed = 0;
  config.CodeChanged.Connect([&] { ++changed; });
  ConfigureDialog dialog(config);
  EXPECT_EQ(dialog.pin_edit()->text(), "1111");
  dialog.check(1012)->setChecked(false);
  QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
  EXPECT_EQ(config.GetLink(), 6u);
  EXPECT_EQ(changed, 0);
}

TEST_F(DialogTest, CancelStoresNothing) {
  config.SetLink(7);
  ConfigureDialog dialog(config);
  QTest::keyClicks(dialog.pin_edit(), "9999");
  dialog.check(1013)->setChecked(false);
  dialog.reject();
  EXPECT_EQ(config.GetLink(), 7u);
  EXPECT_EQ(config.GetCode(), "");
}

TEST_F(DialogTest, PeerAddressesFollowThePinAndOkStoresThemBeforeThePin) {
  config.SetPeerAddresses("10.0.0.2");
  std::string peers_when_code_changed;
  config.CodeChanged.Connect([&] { peers_when_code_changed = config.GetPeerAddresses(); });
  ConfigureDialog dialog(config, [] { return std::string("pc.lan (cannot be resolved)"); });
  dialog.show();
  EXPECT_EQ(dialog.peers_edit()->text(), "10.0.0.2");
  EXPECT_TRUE(dialog.peer_status()->isVisible());
  EXPECT_EQ(dialog.peer_status()->text(), "Not reached: pc.lan (cannot be resolved)");
  // Tab leads from the PIN to the addresses, as a user types them.
  QTest::keyClicks(dialog.pin_edit(), "2468");
  QWidget* next = dialog.pin_edit()->nextInFocusChain();
  while (next && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
  EXPECT_EQ(next, dialog.peers_edit());
  dialog.peers_edit()->clear();
  QTest::keyClicks(dialog.peers_edit(), " b.lan ,, 10.0.0.3 ,b.lan");
  QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
  EXPECT_EQ(config.GetPeerAddresses(), "b.lan, 10.0.0.3");
  EXPECT_EQ(peers_when_code_changed, "b.lan, 10.0.0.3") << "linking starts with the new list";

  ConfigureDialog without_problems(config, [] { return std::string(); });
  without_problems.show();
  EXPECT_FALSE(without_problems.peer_status()->isVisible());
  EXPECT_EQ(without_problems.peers_edit()->text(), "b.lan, 10.0.0.3");
}

TEST_F(DialogTest, LinkUnverifiedShowsTheSettingAndOkStoresItBeforeThePin) {
  int trust_changes = 0;
  config.TrustChanged.Connect([&] { ++trust_changes; });
  bool allowed_when_code_changed = false;
  config.CodeChanged.Connect([&] { allowed_when_code_changed = config.GetLinkUnverified(); });
  {
    ConfigureDialog dialog(config);
    EXPECT_EQ(dialog.link_unverified()->text(), "Link with computers that cannot verify the PIN");
    EXPECT_FALSE(dialog.link_unverified()->isChecked()) << "off unless the user turns it on";
    QTest::mouseClick(dialog.link_unverified(), Qt::LeftButton);
    EXPECT_FALSE(config.GetLinkUnverified()) << "stored by OK, not by the click";
    QTest::keyClicks(dialog.pin_edit(), "2468");
    QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
  }
  EXPECT_TRUE(config.GetLinkUnverified());
  EXPECT_TRUE(allowed_when_code_changed) << "linking starts with the new choice";
  EXPECT_EQ(trust_changes, 1);
  {
    ConfigureDialog reopened(config);
    EXPECT_TRUE(reopened.link_unverified()->isChecked());
    reopened.link_unverified()->setChecked(false);
    reopened.reject();
  }
  EXPECT_TRUE(config.GetLinkUnverified()) << "Cancel stores nothing";
  ConfigureDialog turned_off(config);
  turned_off.link_unverified()->setChecked(false);
  QTest::mouseClick(turned_off.ok_button(), Qt::LeftButton);
  EXPECT_FALSE(config.GetLinkUnverified());
  EXPECT_EQ(trust_changes, 2);
}

// The line tells why an older peer does not link, and goes as soon as the box that lets it
// link is ticked.
TEST_F(DialogTest, RefusedOlderPeersAreExplainedOnlyWhileTheirLinkIsOff) {
  const struct {
    bool refused;
    bool allowed;
    bool shown;
  } cases[] = {
      {false, false, false}, {true, false, true}, {true, true, false}, {false, true, false}};
  for (const auto& c : cases) {
    config.SetLinkUnverified(c.allowed);
    ConfigureDialog dialog(config, {}, [&] { return c.refused; });
    dialog.show();
    EXPECT_EQ(dialog.trust_status()->isVisible(), c.shown) << c.refused << c.allowed;
    if (c.refused) {
      dialog.link_unverified()->setChecked(!c.allowed);
      EXPECT_EQ(dialog.trust_status()->isVisible(), c.allowed) << "follows the box";
    }
  }
  ConfigureDialog dialog(config, {}, [] { return true; });
  EXPECT_EQ(dialog.trust_status()->text(),
            "A computer with this PIN cannot verify it (an older version). Turn on \"Link with "
            "computers that cannot verify the PIN\" to link with it.");
  // The whole notice fits its place above the buttons.
  const QRect status = dialog.trust_status()->geometry();
  EXPECT_GE(status.height(), dialog.trust_status()->heightForWidth(status.width()));
  EXPECT_LE(status.bottom(), dialog.ok_button()->geometry().top());
}

TEST_F(DialogTest, AboutShowsThisComputersKeyWhenThereIsOne) {
  for (std::string_view code : {"7K3Q 0ZXM ABCD EFGH JKMN", ""}) {
    TrayActions actions;
    actions.own_key_code = [code] { return std::string(code); };
    SimpleWindow window(config, actions);
    bool shown = false;
    int height = 0;
    QTimer::singleShot(0, [&] {
      QDialog* about = window.OpenDialogHandle(SimpleWindow::DialogKind::kAbout);
      if (auto* key = about->findChild<QLabel*>("key_code")) {
        shown = true;
        EXPECT_EQ(key->text().toStdString(), "This computer's key: " + std::string(code));
        EXPECT_LE(key->sizeHint().width(), key->width()) << "the code is not cut off";
        EXPECT_LE(key->geometry().bottom(), about->height());
      }
      height = about->height();
      about->reject();
    });
    window.OpenDialog(SimpleWindow::DialogKind::kAbout);
    EXPECT_EQ(shown, !code.empty()) << code;
    // Without the line the dialog keeps its old size.
    EXPECT_EQ(height == AboutDialog().height(), code.empty()) << code;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST(VersionLabel, PadsShortVersionsOnBothSides) {
  EXPECT_EQ(PadVersionLabel("1.0.2"), "   1.0.2   ");
  EXPECT_EQ(PadVersionLabel("1.0.2.34"), "1.0.2.34");
  EXPECT_EQ(PadVersionLabel("10.20.300"), "10.20.300");
}

TEST_F(DialogTest, UpdateDialogShowsVersionsAndInstallClosesAtOnce) {
  int installs = 0;
  UpdateDialog dialog("1.0.3", "", [&] { ++installs; });
  EXPECT_EQ(dialog.findChild<QLabel*>("new_version")->text(), "   1.0.3   ");
  EXPECT_EQ(dialog.findChild<QLabel*>("running_version")->text(),
            PadVersionLabel(QStringLiteral(ZELKO_PROJECT_VERSION)));
  EXPECT_EQ(dialog.windowTitle(), "Software Update");
  for (auto* button : dialog.findChildren<QPushButton*>()) {
    if (button->text() == "Install Update") QTest::mouseClick(button, Qt::LeftButton);
  }
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(DialogTest, ReleaseNotesLinkOpensOnlyWebAddresses) {
  // The link comes from the feed; the click must not hand it to a file or program handler.
  zelko::testing::LogCapture log;
  UpdateDialog dialog("1.0.3", "file:///etc/passwd", [] {});
  auto* link = dialog.findChild<QLabel*>("release_notes");
  ASSERT_NE(link, nullptr);
  emit link->linkActivated(QStringLiteral("#"));
  EXPECT_TRUE(log.Contains(
      "[warning] SimpleWindow: refused to open \"file:///etc/passwd\": only http and https "
      "addresses are opened"));
  EXPECT_FALSE(OpenAddress(QStringLiteral("javascript:alert(1)")));
  EXPECT_FALSE(OpenAddress(QStringLiteral("HTTPS:zelko.example")));
}

TEST_F(DialogTest, OpeningAnOpenDialogAgainDoesNothing) {
  SimpleWindow window(config, {});
  QDialog* first = nullptr;
  QDialog* during_second_open = nullptr;
  QTimer::singleShot(0, [&] {
    first = window.OpenDialogHandle(SimpleWindow::DialogKind::kConfigure);
    window.OpenDialog(SimpleWindow::DialogKind::kConfigure);  // returns at once
    during_second_open = window.OpenDialogHandle(SimpleWindow::DialogKind::kConfigure);
    first->reject();
  });
  window.OpenDialog(SimpleWindow::DialogKind::kConfigure);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, during_second_open);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window.OpenDialogHandle(SimpleWindow::DialogKind::kConfigure), nullptr);
}

TEST_F(DialogTest, TickFollowsThePostedPeriod) {
  SimpleWindow window(config, {});
  int ticks = 0;
  window.Tick.Connect([&] { ++ticks; });
  window.PostTickPeriod(5);
  QTest::qWait(60);
  EXPECT_GT(ticks, 2);
  window.PostTickPeriod(0);
  QTest::qWait(10);
  int stopped_at = ticks;
  QTest::qWait(40);
  EXPECT_EQ(ticks, stopped_at);
}
