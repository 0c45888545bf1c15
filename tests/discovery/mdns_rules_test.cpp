#include <gtest/gtest.h>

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

  table.SetLastIssuedIdForTesting(0xDEADBEEE);
  const std::int32_t last = table.AllocateRequestId();
  EXPECT_EQ(static_cast<std::uint32_t>(last), 0xDEADBEEFu);
  EXPECT_TRUE(table.FindRequest(last).has_value());
  EXPECT_EQ(table.AllocateRequestId(), 4097);

  // Ids above INT32_MAX stay distinct keys (negative as signed).
  table.SetLastIssuedIdForTesting(0x7FFFFFFF);
  EXPECT_EQ(static_cast<std::uint32_t>(table.AllocateRequestId()), 0x80000000u);
}

TEST(mDNSRequestTable, StoreFindTakeRemove) {
  mDNSRequestTable<int> table;
  const std::int32_t id = table.AllocateRequestId();
  EXPECT_EQ(table.FindRequest(id), 0);  // reserved with an empty entry
  table.StoreRequest(id, 7);
  table.StoreRequest(0, 9);  // id 0 means "no request"
  EXPECT_FALSE(table.FindRequest(0).has_value());
  EXPECT_EQ(table.FindRequest(id), 7);
  EXPECT_EQ(table.TakeRequest(id), 7);
  EXPECT_FALSE(table.TakeRequest(id).has_value());  // a late completion finds nothing
  table.StoreRequest(id, 8);
  table.RemoveRequest(id);
  EXPECT_FALSE(table.FindRequest(id).has_value());
}

TEST(mDNSNames, InstanceBrowseAndServiceType) {
  EXPECT_EQ(FormatInstanceName("zelko-1f3a9c", "grpc", "tcp"), "zelko-1f3a9c._grpc._tcp.local");
  EXPECT_EQ(FormatBrowseName("grpc", "tcp"), "_grpc._tcp.local");
  EXPECT_EQ(FormatServiceType("grpc", "tcp"), "_grpc._tcp");
}

TEST(mDNSProperties, TxtStringsParseAtTheFirstEquals) {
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
  EXPECT_FALSE(ValidateProperties({{"a", "1"}, {"group", ""}}));
  EXPECT_TRUE(log.Contains("[error] mDNS: invalid property pair group:"));
  EXPECT_FALSE(ValidateProperties({{"", "x"}}));
  EXPECT_TRUE(log.Contains("[error] mDNS: invalid property pair :x"));
}

TEST(mDNSPrefix, CaseInsensitivePrefixWithWarnLine) {
  LogCapture log;
  EXPECT_TRUE(PassesRequiredPrefix("ZELKO-1F3A9C._grpc._tcp.local", "zelko-"));
  EXPECT_TRUE(PassesRequiredPrefix("zelko-1f3a9c._grpc._tcp.local", "zelko-"));
  EXPECT_TRUE(PassesRequiredPrefix("anything", ""));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(PassesRequiredPrefix("zelk-1._grpc._tcp.local", "zelko-"));
  EXPECT_TRUE(log.Contains(
      "[warning] mDNS: found service zelk-1._grpc._tcp.local but unmatch the required prefix"));
  EXPECT_FALSE(PassesRequiredPrefix("zelk", "zelko-"));
}

}  // namespace
}  // namespace zelko
