/*
 * Pins down the discovery rules that can be checked without a network: request ids, name and TXT
 * forms, the required prefix, address syntax, answer bounds, and the caps on stored work and log
 * lines. The tests call the functions and small containers directly with values at or just past a
 * limit. Where a refusal must also be logged, a LogCapture is created before the call so that the
 * line lands in memory. The log budget gets its time as an argument, so no test sleeps.
 */
#include <gtest/gtest.h>

#include "discovery/discovery_limits.h"
#include "discovery/mdns_answer.h"
#include "discovery/mdns_request_table.h"
#include "support/log_capture.h"

namespace zelko {
namespace {

using testing::LogCapture;

TEST(mDNSRequestTable, IdsStartAt4097AndWrapAfterDeadbeef) {
  mDNSRequestTable<int> table;
  EXPECT_EQ(table.AllocateRequestId(), 4097);
  EXPECT_EQ(table.AllocateRequestId(), 4098);

  // Sets the id issued last, not the next one: the call below returns 0xDEADBEEF, which is still
  // valid, and only the one after it goes back to 4097.
  table.SetLastIssuedIdForTesting(0xDEADBEEE);
  const std::int32_t last = table.AllocateRequestId();
  EXPECT_EQ(static_cast<std::uint32_t>(last), 0xDEADBEEFu);
  EXPECT_TRUE(table.FindRequest(last).has_value());
  EXPECT_EQ(table.AllocateRequestId(), 4097);

  // Ids above INT32_MAX stay distinct keys (negative as signed).
  table.SetLastIssuedIdForTesting(0x7FFFFFFF);
  // Stepping from 0x7FFFFFFF to 0x80000000 is defined only in unsigned arithmetic; a signed
  // increment would overflow here.
  EXPECT_EQ(static_cast<std::uint32_t>(table.AllocateRequestId()), 0x80000000u);
}

TEST(mDNSRequestTable, StoreFindTakeRemove) {
  mDNSRequestTable<int> table;
  const std::int32_t id = table.AllocateRequestId();
  // Comparing the optional with 0 also proves that an entry exists, since an empty optional does
  // not equal 0.
  EXPECT_EQ(table.FindRequest(id), 0);  // reserved with an empty entry
  table.StoreRequest(id, 7);
  table.StoreRequest(0, 9);  // id 0 means "no request"
  EXPECT_FALSE(table.FindRequest(0).has_value());
  EXPECT_EQ(table.FindRequest(id), 7);
  EXPECT_EQ(table.TakeRequest(id), 7);
  EXPECT_FALSE(table.TakeRequest(id).has_value());  // a late completion finds nothing
  // Storing works although TakeRequest has already dropped the id's entry.
  table.StoreRequest(id, 8);
  table.RemoveRequest(id);
  EXPECT_FALSE(table.FindRequest(id).has_value());
}

TEST(mDNSNames, InstanceBrowseAndServiceType) {
  // The underscores and the local domain are added by the formatter, so callers pass bare words.
  // The service type below leaves the domain out.
  EXPECT_EQ(FormatInstanceName("zelko-1f3a9c", "grpc", "tcp"), "zelko-1f3a9c._grpc._tcp.local");
  EXPECT_EQ(FormatBrowseName("grpc", "tcp"), "_grpc._tcp.local");
  EXPECT_EQ(FormatServiceType("grpc", "tcp"), "_grpc._tcp");
}

TEST(mDNSProperties, TxtStringsParseAtTheFirstEquals) {
  // Six strings give four pairs. "group" and "group=" together leave one pair with an empty value,
  // and the empty string leaves none. "a=b=c" splits into a and b=c, and GROUP stays apart from
  // group because keys keep their case.
  const mDNSProperties parsed =
      ParseTxtStrings({"group", "group=", "a=b=c", "=v", "GROUP=Ab.12", ""});
  const mDNSProperties expected = {{"group", ""}, {"a", "b=c"}, {"", "v"}, {"GROUP", "Ab.12"}};
  EXPECT_EQ(parsed, expected);
  EXPECT_EQ(PropertiesToTxtStrings({{"group", "x.y"}, {"k", "v"}}),
            (std::vector<std::string>{"group=x.y", "k=v"}));
}

TEST(mDNSProperties, EmptyKeyOrValueIsRefusedWithErrorLine) {
  LogCapture log;
  EXPECT_TRUE(ValidateProperties({{"group", "abcd.ef"}}));
  EXPECT_TRUE(ValidateProperties({}));
  // One bad pair refuses the whole set, even after a good one. The parser does let empty keys and
  // values through, so parsed properties can fail this check.
  EXPECT_FALSE(ValidateProperties({{"a", "1"}, {"group", ""}}));
  // The value is empty, so nothing follows the colon. Contains matches part of a line.
  EXPECT_TRUE(log.Contains("[error] mDNS: invalid property pair group:"));
  EXPECT_FALSE(ValidateProperties({{"", "x"}}));
  EXPECT_TRUE(log.Contains("[error] mDNS: invalid property pair :x"));
}

TEST(mDNSPrefix, CaseInsensitivePrefixWithWarnLine) {
  LogCapture log;
  EXPECT_TRUE(PassesRequiredPrefix("ZELKO-1F3A9C._grpc._tcp.local", "zelko-"));
  EXPECT_TRUE(PassesRequiredPrefix("zelko-1f3a9c._grpc._tcp.local", "zelko-"));
  EXPECT_TRUE(PassesRequiredPrefix("anything", ""));
  // Must stay ahead of the refusals below, which write lines of their own; it shows that a name
  // that passes logs nothing.
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(PassesRequiredPrefix("zelk-1._grpc._tcp.local", "zelko-"));
  EXPECT_TRUE(log.Contains(
      "[warning] mDNS: found service \"zelk-1._grpc._tcp.local\" but unmatch the required prefix"));
  // The name is shorter than the prefix, so the comparison must not run past its end.
  EXPECT_FALSE(PassesRequiredPrefix("zelk", "zelko-"));
}

TEST(mDNSProperties, TxtRecordsAreBounded) {
  // A record of many strings: only the first ones count.
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back("k" + std::to_string(i) + "=v");
  const mDNSProperties parsed = ParseTxtStrings(many);
  ASSERT_EQ(parsed.size(), kMaxTxtStrings);
  // Keys count from k0, so the last one kept is one below the cap; this shows that the first
  // strings are kept, not the last.
  EXPECT_EQ(parsed.back().first, "k" + std::to_string(kMaxTxtStrings - 1));
  // A string no TXT record can carry is skipped, the others kept.
  EXPECT_EQ(ParseTxtStrings({"group=" + std::string(300, 'a'), "group=ok"}),
            (mDNSProperties{{"group", "ok"}}));

  mDNSFoundService answer{1, "zelko-1._grpc._tcp.local", 1, "h.local", 0, 0, {{"group", "x"}}};
  EXPECT_TRUE(IsWithinAnswerBounds(answer));
  // Changes a fresh copy each time, so every check breaks one bound alone.
  auto beyond = [&](auto change) {
    mDNSFoundService copy = answer;
    change(copy);
    return !IsWithinAnswerBounds(copy);
  };
  // DNS names end at 255 bytes, so 256 is the first length to refuse.
  EXPECT_TRUE(beyond([](auto& a) { a.instance_name = std::string(256, 'z'); }));
  EXPECT_TRUE(beyond([](auto& a) { a.host_name = std::string(256, 'h'); }));
  EXPECT_TRUE(beyond([](auto& a) { a.properties.assign(kMaxTxtStrings + 1, {"k", "v"}); }));
  // The key and "=" count too: 6 + 250 = 256 bytes, one over the limit, although the value alone
  // would fit.
  EXPECT_TRUE(beyond([](auto& a) { a.properties = {{"group", std::string(250, 'v')}}; }));
}

TEST(mDNSAddresses, DottedIPv4) {
  // Leading zeros are allowed as long as a part has at most three digits.
  for (const char* good : {"10.1.2.3", "0.0.0.0", "255.255.255.255", "192.168.001.010"}) {
    EXPECT_TRUE(IsDottedIPv4(good)) << good;
  }
  // The whole string must be an address: a blank, a line break or more text after it refuses it,
  // and so does the four-digit 0001 despite its small value.
  for (const char* bad : {"", "10.1.2", "10.1.2.3.4", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4", "1..2.3",
                          "1.2.3.", "0001.2.3.4", "::1", "1.2.3.4\n[x]", "a.b.c.d"}) {
    EXPECT_FALSE(IsDottedIPv4(bad)) << bad;
  }
}

TEST(DiscoveryLimits, InFlightSetRefusesDuplicatesAndOverflow) {
  InFlightSet<std::string> set(2);
  EXPECT_TRUE(set.TryBegin("a"));
  // One of two places is still free, so this refusal comes from the duplicate and not from the
  // cap.
  EXPECT_FALSE(set.TryBegin("a"));
  EXPECT_TRUE(set.TryBegin("b"));
  EXPECT_FALSE(set.TryBegin("c"));  // full
  set.End("a");
  EXPECT_TRUE(set.TryBegin("c"));
  EXPECT_TRUE(set.Contains("b"));
  EXPECT_EQ(set.size(), 2u);
}

TEST(DiscoveryLimits, AddressHintsAreCappedAndGoWithTheirService) {
  AddressHints hints(3);
  hints.Remember("h1.local", "10.0.0.1", "zelko-1._grpc._tcp.local");
  hints.Remember("h2.local", "10.0.0.2", "zelko-2._grpc._tcp.local");
  hints.Remember("h1.local", "10.0.0.11", "zelko-1._grpc._tcp.local");  // refreshed, not added
  EXPECT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints.Find("h1.local"), "10.0.0.11");

  // A flood of hosts keeps only the newest few.
  for (int i = 0; i < 100; ++i) {
    hints.Remember("f" + std::to_string(i), "10.9.0.1", "flood-" + std::to_string(i));
  }
  EXPECT_EQ(hints.size(), 3u);
  // Refreshing h1.local earlier does not protect it; the flood pushes it out as well.
  EXPECT_FALSE(hints.Find("h1.local").has_value());
  EXPECT_EQ(hints.Find("f99"), "10.9.0.1");

  // Hints are forgotten by the instance that brought them, not by host: dropping flood-99 removes
  // f99.
  hints.ForgetInstance("flood-99");
  EXPECT_FALSE(hints.Find("f99").has_value());
  EXPECT_EQ(hints.size(), 2u);
}

TEST(DiscoveryLimits, LogBudgetCountsWhatItLeavesOut) {
  using namespace std::chrono_literals;
  LogBudget budget(2, 60s);
  const LogBudget::Clock::time_point t0{};
  EXPECT_TRUE(budget.Take(t0).log);
  EXPECT_TRUE(budget.Take(t0 + 1s).log);
  EXPECT_FALSE(budget.Take(t0 + 2s).log);
  // Still inside the window that began at t0, so this is the second line left out.
  EXPECT_FALSE(budget.Take(t0 + 59s).log);
  // At exactly 60 s a new window opens, and its first grant carries the count of the lines dropped
  // at 2 s and 59 s.
  const LogBudget::Grant next = budget.Take(t0 + 60s);
  EXPECT_TRUE(next.log);
  EXPECT_EQ(next.suppressed, 2u);
  // The count is handed over once, then starts again from zero.
  EXPECT_EQ(budget.Take(t0 + 61s).suppressed, 0u);
}

}  // namespace
}  // namespace zelko
