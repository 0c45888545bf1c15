#include "linux/simple_window/tray_menu.h"

#include <gtest/gtest.h>

#include <QMenu>

#include "linux/simple_window/icons.h"
#include "linux/simple_window/qt_app.h"

using namespace zelko;

namespace {
std::vector<QString> Captions(const std::vector<MenuItemSpec>& items) {
  std::vector<QString> out;
  for (const auto& i : items) out.push_back(i.caption);
  return out;
}
}  // namespace

TEST(TrayMenu, RootItemsInOrderWithoutPeers) {
  zelko::testing::TestApp();
  TrayMenuState state;
  state.update_state = UpdateState::Idle;
  auto items = BuildTrayMenu(state, TrayMenuImages::Make(16));
  EXPECT_EQ(Captions(items), (std::vector<QString>{"Configure", "-", "Peers", "-", "Start at Login",
                                                   "Check for Updates", "About", "-", "Exit"}));
  EXPECT_EQ(items[0].command, CMD_CONFIGURE);
  EXPECT_TRUE(items[2].children.empty()) << "a plain item when nobody streams";
  EXPECT_EQ(items[2].command, 0);
  EXPECT_EQ(items[4].command, CMD_LOGIN_ON);
  EXPECT_FALSE(items[4].checked);
  EXPECT_EQ(items[8].command, CMD_EXIT);
}

TEST(TrayMenu, PeerEntriesAndStartAtLogin) {
  zelko::testing::TestApp();
  TrayMenuState state;
  state.start_at_login = true;
  state.active_peers = {{"ann", "192.168.1.20", 12, 3, PeerSystem::kWindows, true},
                        {"bob", "10.0.0.2", 0, 1, PeerSystem::kLinux, false}};
  auto items = BuildTrayMenu(state, TrayMenuImages::Make(16));
  ASSERT_EQ(items[2].children.size(), 2u);
  EXPECT_EQ(items[2].children[0].caption, QString::fromUtf8("ann@192.168.1.20 (\u219112 \u21933)"));
  EXPECT_EQ(items[2].children[1].caption,
            QString::fromUtf8("bob@10.0.0.2 (\u21910 \u21931) (not verified)"));
  EXPECT_EQ(items[2].children[0].command, CMD_PEER);
  EXPECT_FALSE(items[2].children[0].image.isNull());
  EXPECT_EQ(items[4].command, CMD_LOGIN_OFF);
  EXPECT_TRUE(items[4].checked);
}

TEST(TrayMenu, UpdateItemFollowsTheState) {
  zelko::testing::TestApp();
  struct Case {
    UpdateState state;
    const char* caption;
    std::int64_t command;
    bool disabled;
  } cases[] = {
      {UpdateState::Uninitialized, "", CMD_CHECK_UPDATES, true},
      {UpdateState::Idle, "Check for Updates", CMD_CHECK_UPDATES, false},
      {UpdateState::Checking, "Checking for Updates...", CMD_CHECK_UPDATES, true},
      {UpdateState::UpdateFound, "Found new version 1.0.3!", CMD_SHOW_UPDATE, false},
      {UpdateState::Updating, "Updating...", CMD_CHECK_UPDATES, true},
  };
  for (const auto& c : cases) {
    TrayMenuState state;
    state.update_state = c.state;
    state.update_version = "1.0.3";
    auto item = BuildTrayMenu(state, TrayMenuImages::Make(16))[5];
    EXPECT_EQ(item.caption, QString::fromUtf8(c.caption)) << static_cast<int>(c.state);
    EXPECT_EQ(item.command, c.command) << static_cast<int>(c.state);
    EXPECT_EQ(item.disabled, c.disabled) << static_cast<int>(c.state);
  }
}

TEST(TrayMenu, CreatePopMenuNumbersItemsDepthFirstAndCarriesCommands) {
  zelko::testing::TestApp();
  TrayMenuState state;
  state.active_peers = {{"ann", "a", 1, 1, PeerSystem::kUnknown, true, false},
                        {"bob", "b", 2, 0, PeerSystem::kLinux, true, true}};
  int running = 4096;
  std::unique_ptr<QMenu> menu(
      CreatePopMenu(BuildTrayMenu(state, TrayMenuImages::Make(16)), running));
  // 9 root items + 2 peer entries.
  EXPECT_EQ(running, 4096 + 11);
  auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 9);
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->property("zelko_id").toInt(), 4098);
  ASSERT_NE(actions[2]->menu(), nullptr);
  const auto peers = actions[2]->menu()->actions();
  ASSERT_EQ(peers.size(), 2);
  EXPECT_EQ(peers[0]->property("zelko_id").toInt(), 4099);
  // A linked peer is drawn as usual; one being linked again greyed, with the reason.
  EXPECT_TRUE(peers[0]->isEnabled());
  EXPECT_FALSE(peers[1]->isEnabled());
  EXPECT_EQ(peers[1]->text(), QString::fromUtf8("bob@b (\u21912 \u21930) (reconnecting)"));
  EXPECT_EQ(actions[3]->property("zelko_id").toInt(), 4101);
  EXPECT_EQ(actions[8]->data().toLongLong(), CMD_EXIT);
}

// The pictures are drawn while building and embedded: each comes at the size asked (drawn for
// it, or scaled from the next larger drawing), each is the drawing its name says, and the
// application icon offers every size of the icon theme.
TEST(TrayPictures, ComeAtTheSizeAskedAndShowTheirDrawing) {
  zelko::testing::TestApp();
  for (int size : {16, 19, 24, 64, 100}) {  // drawn; between drawn sizes; beyond the largest
    const TrayMenuImages images = TrayMenuImages::Make(size);
    for (const QPixmap* picture :
         {&images.padlock, &images.update, &images.windows, &images.mac, &images.linux_logo}) {
      EXPECT_EQ(picture->size(), QSize(size, size));
    }
  }
  // A point inside one shape of each drawing (in its 100 x 100 space) and that shape's colour.
  const TrayMenuImages images = TrayMenuImages::Make(64);
  const struct {
    const char* name;
    QPixmap picture;
    QPoint point;
    QColor colour;
  } cases[] = {
      {"padlock body", images.padlock, {30, 60}, QColor(222, 168, 40)},
      {"update arrow head", images.update, {60, 19}, QColor(34, 139, 34)},
      {"windows logo, lower right", images.windows, {70, 70}, QColor(255, 185, 0)},
      {"mac logo", images.mac, {40, 60}, QColor(120, 124, 132)},
      {"linux logo belly", images.linux_logo, {50, 70}, QColor(250, 250, 250)},
      {"application board", ApplicationIcon().pixmap(QSize(64, 64)), {18, 50}, QColor(38, 99, 180)},
  };
  for (const auto& c : cases) {
    const QImage image = c.picture.toImage();
    ASSERT_EQ(image.size(), QSize(64, 64)) << c.name;
    EXPECT_EQ(image.pixelColor(c.point * 64 / 100), c.colour) << c.name;
  }
  QList<QSize> theme_sizes;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) theme_sizes.push_back(QSize(size, size));
  EXPECT_EQ(ApplicationIcon().availableSizes(), theme_sizes);
}
