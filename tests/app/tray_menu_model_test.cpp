// What a chosen tray command does: the update commands only in the state that offers them (it
// may change while the menu is open), the rest to their targets.

#include "app/tray_menu_model.h"

#include <gtest/gtest.h>

#include <string>

using namespace zelko;

namespace {

TEST(RunTrayCommand, EachCommandReachesItsTargetOnlyWhenItFits) {
  const struct {
    std::int64_t command;
    UpdateState state;
    const char* expected;  // what ran; "" for nothing
  } cases[] = {
      {CMD_CONFIGURE, UpdateState::Idle, "configure"},
      {CMD_ABOUT, UpdateState::Idle, "about"},
      {CMD_EXIT, UpdateState::Idle, "close"},
      {CMD_LOGIN_ON, UpdateState::Idle, "login=1"},
      {CMD_LOGIN_OFF, UpdateState::Idle, "login=0"},
      {CMD_CHECK_UPDATES, UpdateState::Idle, "check"},
      {CMD_CHECK_UPDATES, UpdateState::Checking, ""},
      {CMD_CHECK_UPDATES, UpdateState::Uninitialized, ""},
      {CMD_SHOW_UPDATE, UpdateState::UpdateFound, "update"},
      {CMD_SHOW_UPDATE, UpdateState::Updating, ""},
      {CMD_PEER, UpdateState::Idle, ""},
      {0, UpdateState::Idle, ""},
      {12345, UpdateState::Idle, ""},
  };
  for (const auto& c : cases) {
    std::string ran;
    TrayActions actions;
    actions.menu_state = [&] {
      TrayMenuState state;
      state.update_state = c.state;
      return state;
    };
    actions.check_updates = [&] { ran += "check"; };
    actions.set_start_at_login = [&](bool enable) {
      ran += enable ? "login=1" : "login=0";
      return true;
    };
    TrayCommandTargets targets;
    targets.open_configure = [&] { ran += "configure"; };
    targets.open_update = [&] { ran += "update"; };
    targets.open_about = [&] { ran += "about"; };
    targets.close = [&] { ran += "close"; };
    RunTrayCommand(c.command, actions, targets);
    EXPECT_EQ(ran, c.expected) << "command " << c.command;
  }
}

const TrayMenuEntry* PeersSubmenu(const std::vector<TrayMenuEntry>& entries) {
  for (const auto& entry : entries) {
    if (entry.caption == "Peers") return &entry;
  }
  return nullptr;
}

// A peer names itself: its name must not turn into a shortcut letter or a shortcut column.
TEST(BuildTrayMenuEntries, PeerNamesAreShownAsTheyAre) {
  TrayMenuState state;
  TrayPeerEntry peer;
  peer.user_name = "Tom & Jerry\tx\n";
  peer.address = "10.0.0.2";
  peer.sent = 3;
  peer.verified = true;
  state.active_peers.push_back(peer);
  const auto entries = BuildTrayMenuEntries(state);
  const TrayMenuEntry* peers = PeersSubmenu(entries);
  ASSERT_NE(peers, nullptr);
  ASSERT_EQ(peers->children.size(), 1u);
  EXPECT_EQ(peers->children[0].caption, "Tom && Jerry x @10.0.0.2 (\u21913 \u21930)");
}

// An older peer linked by the shared key is told apart from a paired one, whatever its name
// says of itself; each entry keeps its own command and picture.
TEST(BuildTrayMenuEntries, PeersLinkedByTheSharedKeyAreMarkedNotVerified) {
  TrayMenuState state;
  state.active_peers = {{"ann", "10.0.0.2", 1, 2, PeerSystem::kWindows, true},
                        {"bob (verified)", "10.0.0.3", 0, 0, PeerSystem::kLinux, false},
                        {"cy", "10.0.0.4", 5, 0, PeerSystem::kMacOS, true}};
  const auto entries = BuildTrayMenuEntries(state);
  const TrayMenuEntry* peers = PeersSubmenu(entries);
  ASSERT_NE(peers, nullptr);
  ASSERT_EQ(peers->children.size(), 3u);
  EXPECT_EQ(peers->children[0].caption, "ann@10.0.0.2 (\u21911 \u21932)");
  EXPECT_EQ(peers->children[1].caption, "bob (verified)@10.0.0.3 (\u21910 \u21930) (not verified)");
  EXPECT_EQ(peers->children[2].caption, "cy@10.0.0.4 (\u21915 \u21930)");
  for (const auto& child : peers->children) EXPECT_EQ(child.command, CMD_PEER);
  EXPECT_EQ(peers->children[1].image, TrayImage::kLinux);
}

// Which peers the submenu lists and how: a link up either way is listed as it is; a lost link
// being made again is listed greyed and says so, whether or not the peer still streams to us;
// a peer given up or never linked is not listed.
TEST(BuildTrayMenuEntries, ListsLinkedPeersAndGreysThoseBeingLinkedAgain) {
  const struct {
    const char* name;
    std::int32_t active_streams;
    bool reconnecting;
    bool verified;
    const char* caption;  // nullptr: not listed
  } cases[] = {
      {"both ways", 2, false, true, "ann@10.0.0.9 (\u21914 \u21935)"},
      {"one way", 1, false, true, "ann@10.0.0.9 (\u21914 \u21935)"},
      {"no stream", 0, false, true, nullptr},
      {"lost, none left", 0, true, true, "ann@10.0.0.9 (\u21914 \u21935) (reconnecting)"},
      {"lost, peer still subscribed", 1, true, true,
       "ann@10.0.0.9 (\u21914 \u21935) (reconnecting)"},
      {"lost, shared key", 0, true, false,
       "ann@10.0.0.9 (\u21914 \u21935) (not verified) (reconnecting)"},
  };
  for (const auto& c : cases) {
    PeerStats stats;
    stats.user_name = "ann";
    stats.address = "10.0.0.9";
    stats.sent = 4;
    stats.received = 5;
    stats.system = PeerSystem::kWindows;
    stats.active_streams = c.active_streams;
    stats.reconnecting = c.reconnecting;
    stats.verified = c.verified;
    TrayMenuState state;
    state.active_peers = TrayPeersFrom({stats});
    const auto entries = BuildTrayMenuEntries(state);
    const TrayMenuEntry* peers = PeersSubmenu(entries);
    ASSERT_NE(peers, nullptr) << c.name;
    if (!c.caption) {
      EXPECT_TRUE(peers->children.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(peers->children.size(), 1u) << c.name;
    const TrayMenuEntry& entry = peers->children[0];
    EXPECT_EQ(entry.caption, c.caption) << c.name;
    EXPECT_EQ(entry.disabled, c.reconnecting) << c.name;
    EXPECT_EQ(entry.command, CMD_PEER) << c.name;
    EXPECT_EQ(entry.image, TrayImage::kWindows) << c.name;
  }
}

}  // namespace
