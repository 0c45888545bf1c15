// The manual-peer prober wired to real sync managers, as the program wires them.

#include "app/manual_peer_hooks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sync/sync_test_support.h"

namespace zelko::testing {
namespace {

// The real thing on loopback: an address entry links two managers both ways, beside a second
// entry (a name) for the same peer, one for this computer and one where nothing listens.
TEST(ManualPeerProber, AnAddressEntryLinksTwoManagersBothWays) {
  LogCapture log;
  Node a("alpha"), b("beta");
  ASSERT_TRUE(a.manager->Start());
  ASSERT_TRUE(b.manager->Start());
  const int closed = ClosedPort();
  const std::string list = fmt::format("127.0.0.1:{}, localhost:{}, 127.0.0.1:{}, 127.0.0.1:{}",
                                       b.port(), b.port(), a.port(), closed);
  // A copy each time is wanted: the entries are read again at every attempt.
  // NOLINTNEXTLINE(performance-no-automatic-move)
  auto hooks = ManualPeerHooksFor(*a.manager, [list] { return list; });
  // Names other than localhost must not reach a name server from a test.
  hooks.resolve = [](std::string_view host) {
    return host == "localhost" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
  };
  ManualPeerProber prober(hooks);
  prober.Start();
  ASSERT_TRUE(Eventually([&] {
    auto ab = a.StatsFor(b.id());
    auto ba = b.StatsFor(a.id());
    return a.manager->GetClientStrikes(b.id()) && b.manager->GetClientStrikes(a.id()) && ab && ba &&
           ab->active_streams == 2 && ba->active_streams == 2;
  }));
  EXPECT_EQ(log.Count("from Manual"), 1);
  // Each server reports its subscriber just after the stream it opened counts as active.
  ASSERT_TRUE(log.WaitFor("from Sync Server", 2)) << "b links back to a as for discovery";
  EXPECT_EQ(log.Count("from Sync Server"), 2);
  ASSERT_TRUE(log.WaitFor(fmt::format("is this computer, next try in 5 s")));
  ASSERT_TRUE(log.WaitFor(fmt::format("(127.0.0.1:{}) unreachable, next try in 5 s", closed)));
  ASSERT_TRUE(
      Eventually([&] { return prober.Statuses().at(1).state == ManualPeerState::kLinked; }));
  EXPECT_EQ(log.Count("from Manual"), 1) << "the name of a linked peer links nothing twice";

  b.clipboard.Emit({0, 1, "", CBTextData{"from b", "", ""}});
  ASSERT_TRUE(a.clipboard.WaitForTexts(1));
  EXPECT_EQ(a.clipboard.texts().at(0).text, "from b");
  a.clipboard.Emit({0, 2, "", CBTextData{"from a", "", ""}});
  ASSERT_TRUE(b.clipboard.WaitForTexts(1));
  EXPECT_EQ(b.clipboard.texts().at(0).text, "from a");

  prober.Stop();
  a.manager->Stop();
  EXPECT_EQ(a.manager->tracker()->size(), 0u);
}

}  // namespace
}  // namespace zelko::testing
