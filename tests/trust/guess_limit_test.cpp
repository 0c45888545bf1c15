/*
 * Runs PairingGuessLimit on a clock the tests move by hand, so that minutes and hours pass at
 * once. Begin counts an attempt as a failure from the start and Succeeded takes that one back, so
 * a test makes failures simply by not reporting success.
 */
#include "trust/guess_limit.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace zelko::testing {
namespace {

using namespace std::chrono_literals;
using Verdict = PairingGuessLimit::Verdict;

struct ManualClock {
  PairingGuessLimit::Clock::time_point now{};
  std::function<PairingGuessLimit::Clock::time_point()> Source() {
    // The function points back at this object, so the clock must stay in place and outlive the
    // limiter; the tests declare it first.
    return [this] { return now; };
  }
};

TEST(PairingGuessLimit, FiveFailuresThenAnHourOfRefusalsLoggedOnce) {
  LogCapture log;
  ManualClock clock;
  PairingGuessLimit limit({}, clock.Source());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(limit.Begin("10.0.0.9"), Verdict::kAllowed) << i;
    clock.now += 1min;
  }
  EXPECT_EQ(limit.Begin("10.0.0.9"), Verdict::kLockedOut);
  EXPECT_EQ(limit.Begin("10.0.0.8"), Verdict::kAllowed) << "other addresses go on";
  // The lock began with the refusal at minute 5: a call at minute 64 is still refused, one at 65
  // passes, and the refusal in between adds nothing.
  clock.now += 59min;
  EXPECT_EQ(limit.Begin("10.0.0.9"), Verdict::kLockedOut);
  EXPECT_EQ(log.Count("refused for 60 min after 5 failed attempts"), 1);
  clock.now += 1min;
  EXPECT_EQ(limit.Begin("10.0.0.9"), Verdict::kAllowed);
}

TEST(PairingGuessLimit, FailuresLeaveTheWindowAndSuccessesAreTakenBack) {
  ManualClock clock;
  PairingGuessLimit limit({}, clock.Source());
  for (int i = 0; i < 4; ++i) limit.Begin("a");
  clock.now += 10min;  // those four are older than the window
  for (int i = 0; i < 4; ++i) limit.Begin("a");
  // A right guess costs nothing, however often.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(limit.Begin("a"), Verdict::kAllowed) << i;
    limit.Succeeded("a");
  }
  // The second four failures still stand, so this is the fifth, and the next call is locked out.
  EXPECT_EQ(limit.Begin("a"), Verdict::kAllowed);
  EXPECT_EQ(limit.Begin("a"), Verdict::kLockedOut);
}

TEST(PairingGuessLimit, ManyAddressesTogetherAreBounded) {
  ManualClock clock;
  GuessLimitOptions options;
  options.max_addresses = 8;
  PairingGuessLimit limit(options, clock.Source());
  int allowed = 0;
  // No host comes near its own limit of five with a single try, so what refuses here is the count
  // over all addresses.
  for (int host = 0; host < 100; ++host) {
    if (limit.Begin("10.0.1." + std::to_string(host)) == Verdict::kAllowed) ++allowed;
  }
  EXPECT_EQ(allowed, options.failures_in_all);
  EXPECT_EQ(limit.Begin("10.0.2.1"), Verdict::kBusy);
  clock.now += 10min;
  EXPECT_EQ(limit.Begin("10.0.2.1"), Verdict::kAllowed);
}

}  // namespace
}  // namespace zelko::testing
