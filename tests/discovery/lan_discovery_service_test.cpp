/*
 * Drives the discovery service between a recording adapter and a recording directory. Start
 * announces this computer and opens a browse; the tests then feed made-up answers to the recorded
 * browse callback and look at the reports, the lookups and the log. An answer has to pass the
 * checks on its name, its bounds and its group or pairing entry before its host is looked up, and
 * the first usable address is what gets reported.
 */
#include "discovery/lan_discovery_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "config/config_manager.h"
#include "config/memory_settings.h"
#include "discovery/fake_mdns.h"
#include "discovery/pin_token.h"
#include "support/log_capture.h"

namespace zelko {
namespace {

using testing::FakemDNSService;
using testing::LogCapture;
using testing::RecordingDirectory;

// Member order matters: the service comes last, so it is built after the adapter, directory and
// settings it refers to and destroyed before them. Its two callbacks read the fields anew at each
// call, which lets a test change the PIN or the switch by plain assignment, even after
// construction.
class LanDiscoveryTest : public ::testing::Test {
 protected:
  LogCapture log;
  FakemDNSService adapter;
  RecordingDirectory directory;
  std::string pin = "4711";
  bool link_unverified = true;
  LanDiscoveryService service{adapter, directory, [this] { return pin; },
                              [this] { return link_unverified; }};
};

TEST_F(LanDiscoveryTest, StartRefusesWithoutPinOrRunningDirectory) {
  pin.clear();
  EXPECT_FALSE(service.Start());
  // No request at all was made, so the refusal comes before anything is announced.
  EXPECT_EQ(adapter.calls(), 0);

  pin = "4711";
  directory.running = false;
  EXPECT_FALSE(service.Start());
  EXPECT_EQ(adapter.calls(), 0);
}

TEST_F(LanDiscoveryTest, StartAnnouncesWithFreshTokenAndBrowses) {
  ASSERT_TRUE(service.Start());
  ASSERT_EQ(adapter.registrations.size(), 1u);
  const auto& reg = adapter.registrations[0];
  EXPECT_EQ(reg.name, "zelko-1f3a9c");
  EXPECT_EQ(reg.service_type, "grpc");
  EXPECT_EQ(reg.protocol, "tcp");
  EXPECT_EQ(reg.port, kSyncServerPort);
  EXPECT_TRUE(reg.register_service);
  // The order is part of what the tests rely on: they read the token as entry 0 and the pairing
  // mark as entry 1.
  ASSERT_EQ(reg.properties.size(), 2u);
  EXPECT_EQ(reg.properties[0].first, "group");
  EXPECT_EQ(reg.properties[1], (std::pair<std::string, std::string>{"pair", "1"}));
  const std::string& token = reg.properties[0].second;
  EXPECT_TRUE(VerifyPinToken("4711", token));
  // The salt stands before the dot, so the dot's position is the salt's length.
  const auto salt_length = token.find('.');
  EXPECT_GE(salt_length, 4u);
  EXPECT_LE(salt_length, 7u);
  EXPECT_TRUE(log.Contains("LDS: try to register service zelko-1f3a9c"));

  ASSERT_EQ(adapter.browses.size(), 1u);
  EXPECT_EQ(adapter.browses[0].prefix, "zelko-");
  EXPECT_EQ(adapter.browses[0].service_type, "grpc");
  EXPECT_EQ(adapter.browses[0].protocol, "tcp");
  EXPECT_TRUE(log.Contains("LDS: try to start disocvering service whose name start with zelko-"));

  // Not yet confirmed: a second Start announces again, with another token, and does not
  // open a second browse.
  ASSERT_TRUE(service.Start());
  ASSERT_EQ(adapter.registrations.size(), 2u);
  const std::string& second = adapter.registrations[1].properties[0].second;
  // The PIN is the same, so the difference comes from the new salt, and both tokens still verify.
  EXPECT_NE(second, token);
  EXPECT_TRUE(VerifyPinToken("4711", second));
  EXPECT_EQ(adapter.browses.size(), 1u);

  // Confirmed: Start returns at once, even with another PIN stored meanwhile.
  adapter.registrations[0].on_registered({4097, "zelko-1f3a9c._grpc._tcp.local"});
  EXPECT_TRUE(log.Contains("LDS: registered service zelko-1f3a9c._grpc._tcp.local"));
  pin = "other";
  const int calls = adapter.calls();
  // The changed PIN would call for another token, yet the unchanged call count shows that nothing
  // was announced again.
  EXPECT_TRUE(service.Start());
  EXPECT_EQ(adapter.calls(), calls);
}

TEST_F(LanDiscoveryTest, RefusedAnnouncementFailsStartWithoutBrowse) {
  // An id of 0 is the adapter's refusal.
  adapter.register_result = 0;
  EXPECT_FALSE(service.Start());
  EXPECT_TRUE(adapter.browses.empty());
}

TEST_F(LanDiscoveryTest, RefusedBrowseStillStartsAndStopCancelsNothing) {
  // The announcement went out, so Start still succeeds. Without a browse id, Stop has nothing to
  // cancel and just withdraws the announcement.
  adapter.browse_result = 0;
  EXPECT_TRUE(service.Start());
  adapter.registrations[0].on_registered({4097, "zelko-1f3a9c._grpc._tcp.local"});
  service.Stop();
  EXPECT_TRUE(adapter.cancelled.empty());
  ASSERT_EQ(adapter.registrations.size(), 2u);
  EXPECT_FALSE(adapter.registrations[1].register_service);
}

TEST_F(LanDiscoveryTest, StopWithdrawsAnnouncementAndCancelsBrowse) {
  ASSERT_TRUE(service.Start());
  adapter.registrations[0].on_registered({4097, "zelko-1f3a9c._grpc._tcp.local"});
  service.Stop();
  ASSERT_EQ(adapter.registrations.size(), 2u);
  const auto& withdrawal = adapter.registrations[1];
  EXPECT_EQ(withdrawal.name, "zelko-1f3a9c");
  EXPECT_FALSE(withdrawal.register_service);
  EXPECT_TRUE(withdrawal.properties.empty());
  EXPECT_TRUE(log.Contains("LDS: try to deregister service zelko-1f3a9c"));
  // The browse id alone is cancelled. The announcement, id 4097, ends through the second
  // RegisterService call above instead.
  EXPECT_EQ(adapter.cancelled, std::vector<std::int32_t>{4098});
}

// One answer of the network and what the service must make of it.
struct AnswerCase {
  const char* what;
  std::string instance;
  std::string host;
  std::uint16_t port;
  mDNSProperties properties;  // "<good>" stands for a token of the local PIN
  // Empty means that the answer must lead to no report.
  std::optional<RecordingDirectory::Report> report;
  // Null leaves the log unchecked for this case.
  const char* log_line;
};

TEST_F(LanDiscoveryTest, AnswersAreFilteredVerifiedResolvedAndReported) {
  ASSERT_TRUE(service.Start());
  // Two addresses, so the reports also show that the first one is taken.
  adapter.hosts["peer.local"] = {"10.1.2.3", "10.1.2.4"};
  const std::string bad = MakePinToken("other", 4, 8);
  const RecordingDirectory::Report peer{0x1f3a9c, "10.1.2.3", 59966, 0};

  // The id is the hex number after the prefix, and neither the prefix nor the property key depends
  // on case. An id of zero, one without hex digits and one too large for 64 bits are all turned
  // down. One matching group among several is enough.
  const AnswerCase cases[] = {
      {"plain",
       "zelko-1f3a9c._grpc._tcp.local",
       "peer.local",
       59966,
       {{"group", "<good>"}},
       peer,
       "LDS: will sync with peer 1f3a9c\nresolve:\"peer.local\"=>[\"10.1.2.3\", \"10.1.2.4\"]\n"
       "use: 10.1.2.3:59966"},
      {"capitals give the same id",
       "ZELKO-1F3A9C._grpc._tcp.local",
       "peer.local",
       59966,
       {{"GROUP", "<good>"}},
       peer,
       "LDS: found an peer 1f3a9c -> \"peer.local\""},
      {"port of the answer is used",
       "zelko-1f3a9c._grpc._tcp.local",
       "peer.local",
       5000,
       {{"group", "<good>"}},
       RecordingDirectory::Report{0x1f3a9c, "10.1.2.3", 5000, 0},
       nullptr},
      {"second group verifies",
       "zelko-2._grpc._tcp.local",
       "peer.local",
       59966,
       {{"group", bad}, {"other", "<good>"}, {"group", "<good>"}},
       RecordingDirectory::Report{2, "10.1.2.3", 59966, 0},
       nullptr},
      {"zero id",
       "zelko-0._grpc._tcp.local",
       "peer.local",
       59966,
       {{"group", "<good>"}},
       std::nullopt,
       nullptr},
      {"no hex id",
       "zelko-xyz._grpc._tcp.local",
       "peer.local",
       59966,
       {{"group", "<good>"}},
       std::nullopt,
       nullptr},
      {"id that overflows 64 bits",
       "zelko-1ffffffffffffffff._grpc._tcp.local",
       "peer.local",
       59966,
       {{"group", "<good>"}},
       std::nullopt,
       nullptr},
      {"other prefix",
       "zelk-12._grpc._tcp.local",
       "peer.local",
       59966,
       {{"group", "<good>"}},
       std::nullopt,
       nullptr},
      {"no host",
       "zelko-12._grpc._tcp.local",
       "",
       59966,
       {{"group", "<good>"}},
       std::nullopt,
       nullptr},
      {"no port",
       "zelko-12._grpc._tcp.local",
       "peer.local",
       0,
       {{"group", "<good>"}},
       std::nullopt,
       nullptr},
      {"other PIN",
       "zelko-12._grpc._tcp.local",
       "peer.local",
       59966,
       {{"group", bad}},
       std::nullopt,
       "[warning] LDS: found an peer 12, but group not matched!"},
      {"empty group",
       "zelko-13._grpc._tcp.local",
       "peer.local",
       59966,
       {{"group", ""}},
       std::nullopt,
       "[warning] LDS: found an peer 13, but group not matched!"},
      {"no group",
       "zelko-14._grpc._tcp.local",
       "peer.local",
       59966,
       {},
       std::nullopt,
       "[warning] LDS: found an peer 14, but group not matched!"},
      {"unresolvable host",
       "zelko-15._grpc._tcp.local",
       "gone.local",
       59966,
       {{"group", "<good>"}},
       std::nullopt,
       "[warning] LDS: found an peer 15, but host \"gone.local\" is unreachable!"},
      {"instance name longer than a DNS name",
       "zelko-16." + std::string(250, 'a') + "._grpc._tcp.local",
       "peer.local",
       59966,
       {{"group", "<good>"}},
       std::nullopt,
       nullptr},
      {"host name longer than a DNS name",
       "zelko-17._grpc._tcp.local",
       std::string(256, 'h'),
       59966,
       {{"group", "<good>"}},
       std::nullopt,
       nullptr},
      {"group value longer than any token",
       "zelko-18._grpc._tcp.local",
       "peer.local",
       59966,
       {{"group", "<good>" + std::string(20, '0')}},
       std::nullopt,
       "[warning] LDS: found an peer 18, but group not matched!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reports start afresh for each case, but the log keeps growing. The expected warnings
    // therefore name different peer ids, so that a line from an earlier case cannot satisfy a
    // later one.
    directory.reports.clear();
    mDNSFoundService answer{4098, c.instance, c.port, c.host, 0, 0, {}};
    for (auto [key, value] : c.properties) {
      // The marker is six characters long and whatever follows it is kept. With "<good>" and
      // twenty zeros the value is a valid token plus twenty characters, which makes it too long to
      // be accepted.
      if (value.starts_with("<good>")) value = MakePinToken("4711", 4, 8) + value.substr(6);
      answer.properties.emplace_back(key, value);
    }
    // The callback does its lookup and report before it returns, so the results can be checked
    // right away.
    adapter.browses[0].on_found(answer);
    if (c.report) {
      EXPECT_EQ(directory.reports, std::vector{*c.report});
    } else {
      EXPECT_TRUE(directory.reports.empty());
    }
    if (c.log_line) {
      EXPECT_TRUE(log.Contains(c.log_line)) << c.log_line;
    }
  }

  // Repeated answers are reported again: telling known peers apart is the directory's job.
  directory.reports.clear();
  mDNSFoundService again{4098, "zelko-1f3a9c._grpc._tcp.local",        59966, "peer.local", 0,
                         0,    {{"group", MakePinToken("4711", 4, 8)}}};
  adapter.browses[0].on_found(again);
  adapter.browses[0].on_found(again);
  EXPECT_EQ(directory.reports.size(), 2u);
}

// Carries a group entry and no pairing mark, so the token alone decides whether the answer is
// accepted.
mDNSFoundService Answer(std::string instance, std::string host, std::string token) {
  return {4098, std::move(instance), 59966, std::move(host), 0, 0, {{"group", std::move(token)}}};
}

// Holds one lookup open on a second thread and sends more answers meanwhile from the test's own
// thread. Lookups are held back by peer id, not by instance name, and just for as long as one is
// running.
TEST_F(LanDiscoveryTest, OnePeerIsResolvedOnceAtATime) {
  ASSERT_TRUE(service.Start());
  adapter.hosts["slow.local"] = {"10.1.2.3"};
  adapter.hosts["other.local"] = {"10.1.2.4"};
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool entered = false;
  bool open = false;
  adapter.on_resolve = [&](std::string_view host) {
    // Other hosts pass straight through, which lets peer 8 finish while peer 7 is stuck.
    if (host != "slow.local") return;
    std::unique_lock lock(gate_mutex);
    entered = true;
    gate_changed.notify_all();
    gate_changed.wait(lock, [&] { return open; });
  };
  const std::string token = MakePinToken("4711", 4, 8);
  std::thread first(
      [&] { adapter.browses[0].on_found(Answer("zelko-7._t", "slow.local", token)); });
  {
    std::unique_lock lock(gate_mutex);
    // Sending the repeats before the first lookup has begun could start it on this thread, which
    // would then wait for a gate that it has to open itself.
    gate_changed.wait(lock, [&] { return entered; });
  }
  // The same id under other names, as a flood would send it, starts no second lookup; another
  // peer is not held up.
  for (const char* name : {"zelko-7._t", "zelko-7-x._t", "ZELKO-07._t"}) {
    // All three names give id 7: reading stops at the first character that is no hex digit, and a
    // leading zero changes nothing. Each call has to return at once, as the gate is still shut.
    adapter.browses[0].on_found(Answer(name, "slow.local", token));
  }
  adapter.browses[0].on_found(Answer("zelko-8._t", "other.local", token));
  {
    std::lock_guard lock(gate_mutex);
    // Changed under the mutex, so the waiting thread cannot miss it between testing the condition
    // and going to sleep.
    open = true;
  }
  gate_changed.notify_all();
  first.join();
  // Lookups are listed by when they began and reports by when they ended. Peer 7 began first but
  // waited at the gate, so peer 8 is reported before it. Joining the thread first makes both lists
  // complete.
  EXPECT_EQ(adapter.resolved, (std::vector<std::string>{"slow.local", "other.local"}));
  EXPECT_EQ(directory.reports, (std::vector<RecordingDirectory::Report>{
                                   {8, "10.1.2.4", 59966, 0}, {7, "10.1.2.3", 59966, 0}}));
  // Finished lookups do not hold the id back.
  adapter.browses[0].on_found(Answer("zelko-7._t", "slow.local", token));
  // The gate stays open, so this lookup does not block and adds one report to the two above.
  EXPECT_EQ(directory.reports.size(), 3u);
}

TEST_F(LanDiscoveryTest, ForeignAnswersStayOutOfTheInfoLog) {
  ASSERT_TRUE(service.Start());
  // Start writes log lines of its own; this count leaves them out of the comparison.
  const auto before = log.Lines().size();
  const std::string foreign = MakePinToken("other", 4, 8);
  for (int i = 1; i <= 200; ++i) {
    const std::string hex = fmt::format("{:x}", i);
    // Of the three answers in each round, this one has the right prefix and a readable id, so it
    // can earn a warning. The next has another prefix and the last no hex digit after the prefix,
    // and both must leave no line.
    adapter.browses[0].on_found(Answer("zelko-" + hex + "._t", "h.local", foreign));
    adapter.browses[0].on_found(Answer("other-" + hex + "._t", "h.local", foreign));
    adapter.browses[0].on_found(Answer("zelko-zz" + hex + "._t", "h.local", foreign));
  }
  const std::vector<std::string> lines = log.Lines();
  const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                       lines.end());
  for (const auto& line : added) {
    EXPECT_TRUE(line.starts_with("[warning] LDS: found an peer ")) << line;
  }
  // A few a minute, not one per answer.
  EXPECT_GE(added.size(), 1u);
  // There are 200 answers that could each cause a warning, so at most ten lines shows that
  // warnings are held down.
  EXPECT_LE(added.size(), 10u);
  // Answers that fail the group check cost no host lookup.
  EXPECT_TRUE(adapter.resolved.empty());
}

TEST_F(LanDiscoveryTest, OnlyPlainIPv4AddressesAreReported) {
  ASSERT_TRUE(service.Start());
  // The first entry begins like an address but goes on with a line break and text, the second is
  // IPv6, and the third has a part above 255. Each is skipped, which leaves 10.1.2.3.
  adapter.hosts["peer.local"] = {"10.0.0.1\n[2026-01-01 00:00:00.000] [I] MAIN: forged", "::1",
                                 "999.1.1.1", "10.1.2.3"};
  adapter.browses[0].on_found(
      Answer("zelko-5._grpc._tcp.local", "peer.local", MakePinToken("4711", 4, 8)));
  EXPECT_EQ(directory.reports,
            (std::vector<RecordingDirectory::Report>{{5, "10.1.2.3", 59966, 0}}));
}

// Without older peers, the announcement gives a listener nothing to test PINs against: a value
// of the token's shape that verifies against no PIN. Peers that can pair are reported whatever
// their group holds; the pairing tells whether they share the PIN.
TEST_F(LanDiscoveryTest, WithoutOlderPeersTheGroupProvesNothingAndPairingPeersAreReported) {
  link_unverified = false;
  ASSERT_TRUE(service.Start());
  // The first announcement was never confirmed, so this call announces again and gives a second
  // value to compare.
  ASSERT_TRUE(service.Start());
  ASSERT_EQ(adapter.registrations.size(), 2u);
  const std::string& token = adapter.registrations[0].properties.at(0).second;
  EXPECT_FALSE(VerifyPinToken("4711", token));
  EXPECT_NE(token, adapter.registrations[1].properties.at(0).second);
  const auto dot = token.find('.');
  // The value looks like a real token: a salt of 4 to 7 characters, the dot and 40 more. A salt of
  // 5 gives 5 + 1 + 40 = 46, which is dot + 41.
  EXPECT_TRUE(dot >= 4 && dot <= 7 && token.size() == dot + 41) << token;
  EXPECT_EQ(adapter.registrations[0].properties.at(1).first, "pair");

  adapter.hosts["peer.local"] = {"10.1.2.3"};
  struct Case {
    const char* name;
    mDNSProperties properties;
    bool reported;
  };
  // A pairing mark of "1" gets a peer reported without a matching group. A peer with no mark still
  // has to prove the PIN through its group, and a mark of "2" does not make up for a foreign
  // token.
  const Case cases[] = {
      {"pairs, no proof", {{"group", MakePinToken("other", 4, 8)}, {"pair", "1"}}, true},
      {"pairs, key in capitals", {{"PAIR", "1"}}, true},
      {"another pairing version", {{"group", MakePinToken("other", 4, 8)}, {"pair", "2"}}, false},
      {"older peer with this PIN", {{"group", MakePinToken("4711", 4, 8)}}, true},
      {"older peer with another PIN", {{"group", MakePinToken("other", 4, 8)}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    directory.reports.clear();
    adapter.browses.at(0).on_found(
        {4098, "zelko-7._grpc._tcp.local", 59966, "peer.local", 0, 0, c.properties});
    EXPECT_EQ(directory.reports.size(), c.reported ? 1u : 0u);
  }
}

// Uses the constructor that takes the ConfigManager itself. The settings are read at each Start,
// so a PIN or switch set after construction counts from the next call on.
TEST(LanDiscoveryConfig, ReadsThePinFromTheConfigManager) {
  testing::MemorySettings settings;
  ConfigManager config(settings, "host1");
  ASSERT_TRUE(config.Initialize());
  FakemDNSService adapter;
  RecordingDirectory directory;
  LanDiscoveryService service(adapter, directory, config);
  EXPECT_FALSE(service.Start());
  config.SetCode("2468");
  ASSERT_TRUE(service.Start());
  EXPECT_FALSE(VerifyPinToken("2468", adapter.registrations.at(0).properties.at(0).second))
      << "no proof unless older peers may link";
  config.SetLinkUnverified(true);
  // Still unconfirmed, so Start announces once more, now with the switch on; that is the
  // registration at index 1 checked below.
  ASSERT_TRUE(service.Start());
  EXPECT_TRUE(VerifyPinToken("2468", adapter.registrations.at(1).properties.at(0).second));
}

}  // namespace
}  // namespace zelko
