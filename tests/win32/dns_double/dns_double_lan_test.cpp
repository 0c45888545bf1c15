// The dnsapi.dll test double against the real thing: run by dns_double_lan_test.py under Wine
// on simulated host h1, with dns_bridge.py and h1's avahi-daemon behind it, while h2 publishes a
// service with avahi-publish and watches with avahi-browse (its lines land in a file this
// program reads). Not a test of its own outside that driver.
//
// From the driver, in the environment: ZELKO_DNS_DOUBLE_PORT, ZELKO_DNS_DOUBLE_TEST_SEEN (the
// Windows path of h2's avahi-browse -p -r lines), _SELF_HOST (h1.local), _PEER_HOST (h2.local),
// _PEER_IP, _SELF_IP, _PEER_INSTANCE (the label h2 publishes), _PEER_PORT, _REGISTER_AS (a label
// to register).

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "double_client.h"

using namespace zelko::dns_double_test;
using namespace std::chrono_literals;

namespace {

constexpr DNS_STATUS kPending = 9506;
const std::wstring kType = L"_zddtest._tcp.local";
// What the driver publishes on h2, TXT strings in the order avahi-browse reports them.
const std::vector<std::pair<std::wstring, std::wstring>> kPeerProperties = {
    {L"flag", L""}, {L"group", L"t\u00e9st \u2713"}};
// mDNS on the simulated LAN answers within a second or two; these are deadlines.
constexpr auto kAnswerDeadline = 30s;

std::string Env(const char* name) {
  char value[1024] = {};
  const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof(value));
  return length > 0 && length < sizeof(value) ? std::string(value, length) : std::string();
}

std::wstring Wide(const std::string& text) {
  std::wstring out;
  for (const char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// h2's avahi-browse lines about an instance: "=" with host, address, port and TXT; "-" when it
// has gone.
std::vector<std::vector<std::string>> SeenLines(const std::string& instance) {
  std::ifstream file(Env("ZELKO_DNS_DOUBLE_TEST_SEEN"));
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(file, line)) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (fields.size() < 9 && std::getline(stream, field, ';')) fields.push_back(field);
    std::string rest;
    if (std::getline(stream, rest)) fields.push_back(rest);
    if (fields.size() >= 4 && fields[3] == instance) out.push_back(fields);
  }
  return out;
}

template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::seconds deadline = kAnswerDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return predicate();
}

class LanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("ZELKO_DNS_DOUBLE_PORT").empty()) << "run by dns_double_lan_test.py";
    ASSERT_NE(Double().browse, nullptr) << Double().path << " is not the double";
    SetEnvironment(L"ZELKO_DNS_DOUBLE_ORDER", L"ptr-first");
    // The last callback of a cancelled browse is waited for where a case wants it.
    SetEnvironment(L"ZELKO_DNS_DOUBLE_CANCEL_CALLBACK", L"0");
    peer_instance_ = Wide(Env("ZELKO_DNS_DOUBLE_TEST_PEER_INSTANCE")) + L"." + kType;
  }
  void TearDown() override {
    EXPECT_EQ(Double().violations(nullptr, 0), 0) << Double().ViolationText();
  }

  std::wstring peer_instance_;
};

TEST_F(LanTest, RegisteredInstanceIsSeenByAvahiOnAnotherHostUntilWithdrawn) {
  const std::string label = Env("ZELKO_DNS_DOUBLE_TEST_REGISTER_AS");
  const std::wstring name = Wide(label) + L"." + kType;
  const std::wstring host = Wide(Env("ZELKO_DNS_DOUBLE_TEST_SELF_HOST"));
  Recorder registered;
  RegisterCall call;
  ASSERT_EQ(StartRegister(call, name, host, 5001, {{L"group", L"t\u00e9st"}}, registered),
            static_cast<DWORD>(kPending));
  const auto done = registered.Next(kAnswerDeadline);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, ERROR_SUCCESS);
  ASSERT_TRUE(done->instance);
  EXPECT_EQ(done->instance->name, name);

  std::vector<std::string> seen;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& fields : SeenLines(label)) {
      if (fields[0] == "=") seen = fields;
    }
    return !seen.empty();
  })) << "h2's avahi-browse never resolved "
      << label;
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[6], Env("ZELKO_DNS_DOUBLE_TEST_SELF_HOST"));
  EXPECT_EQ(seen[7], Env("ZELKO_DNS_DOUBLE_TEST_SELF_IP"));
  EXPECT_EQ(seen[8], "5001");
  EXPECT_EQ(seen[9], "\"group=t\\195\\169st\"");

  Recorder withdrawn;
  EXPECT_EQ(Withdraw(name, host, 5001, withdrawn), static_cast<DWORD>(kPending));
  const auto gone = withdrawn.Next(kAnswerDeadline);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, ERROR_SUCCESS);
  EXPECT_TRUE(WaitUntil([&] {
    const auto lines = SeenLines(label);
    return !lines.empty() && lines.back()[0] == "-";
  })) << "h2 still sees "
      << label;
  EXPECT_EQ(Double().register_cancel(&call.cancel), ERROR_SUCCESS);
  EXPECT_EQ(Double().outstanding_blocks(), 0);
}

class LanOrderTest : public LanTest, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(LanOrderTest, BrowseFindsThePeersServiceAndResolveCompletesIt) {
  const std::wstring order = GetParam();
  SetEnvironment(L"ZELKO_DNS_DOUBLE_ORDER", order);
  Recorder recorder;
  BrowseCall call;
  ASSERT_EQ(StartBrowse(call, kType, recorder), kPending);
  std::optional<Completion> answer;
  while ((answer = recorder.Next(kAnswerDeadline))) {
    if (!answer->records.empty() && answer->records[0].target == peer_instance_) break;
  }
  ASSERT_TRUE(answer) << "no answer for the peer's instance";
  EXPECT_NE(answer->thread, ::GetCurrentThreadId());
  EXPECT_EQ(answer->status, ERROR_SUCCESS);
  const std::wstring peer_host = Wide(Env("ZELKO_DNS_DOUBLE_TEST_PEER_HOST"));
  const WORD peer_port = static_cast<WORD>(std::stoi(Env("ZELKO_DNS_DOUBLE_TEST_PEER_PORT")));
  if (order == L"all-at-once") {
    ASSERT_EQ(answer->records.size(), 4u);
    EXPECT_EQ(answer->records[1].target, peer_host);
    EXPECT_EQ(answer->records[1].port, peer_port);
    EXPECT_EQ(answer->records[2].txt,
              (std::vector<std::wstring>{L"flag", L"group=t\u00e9st \u2713"}));
    EXPECT_EQ(answer->records[3].address, Env("ZELKO_DNS_DOUBLE_TEST_PEER_IP"));
  } else {
    ASSERT_EQ(answer->records.size(), 1u) << "beyond the PTR record";
    EXPECT_EQ(answer->records[0].type, DNS_TYPE_PTR);
  }

  Recorder resolved;
  ResolveCall resolve;
  ASSERT_EQ(StartResolve(resolve, answer->records[0].target, resolved), kPending);
  if (order == L"resolve-never") {
    EXPECT_FALSE(resolved.Next(2s));
    EXPECT_EQ(Double().resolve_cancel(&resolve.cancel), ERROR_SUCCESS);
    EXPECT_FALSE(resolved.Next(1s));
  } else {
    const auto done = resolved.Next(kAnswerDeadline);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, ERROR_SUCCESS);
    ASSERT_TRUE(done->instance);
    EXPECT_EQ(done->instance->name, peer_instance_);
    EXPECT_EQ(done->instance->host, peer_host);
    EXPECT_EQ(done->instance->port, peer_port);
    EXPECT_EQ(done->instance->ipv4, Env("ZELKO_DNS_DOUBLE_TEST_PEER_IP"));
    EXPECT_EQ(done->instance->properties, kPeerProperties);
    EXPECT_EQ(Double().resolve_cancel(&resolve.cancel), ERROR_SUCCESS);
  }
  EXPECT_EQ(Double().browse_cancel(&call.cancel), ERROR_SUCCESS);
  // cancel-race: the last answer again, racing the cancel, is still the program's to free.
  while (recorder.Next(1s)) {
  }
  EXPECT_EQ(Double().outstanding_blocks(), 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, LanOrderTest,
                         ::testing::Values(L"ptr-first", L"all-at-once", L"resolve-never",
                                           L"cancel-race"),
                         [](const auto& info) {
                           std::string name;
                           for (const wchar_t* c = info.param; *c != 0; ++c) {
                             if (*c != L'-') name.push_back(static_cast<char>(*c));
                           }
                           return name;
                         });

TEST_F(LanTest, HostQueryGivesThePeersAddress) {
  const std::string peer = Env("ZELKO_DNS_DOUBLE_TEST_PEER_HOST");
  PDNS_RECORDA records = nullptr;
  ASSERT_EQ(Double().query_utf8(peer.c_str(), DNS_TYPE_A, DNS_QUERY_BYPASS_CACHE, nullptr, &records,
                                nullptr),
            ERROR_SUCCESS);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(records->wType, DNS_TYPE_A);
  EXPECT_STREQ(records->pName, peer.c_str());
  EXPECT_EQ(IPv4ToText(records->Data.A.IpAddress), Env("ZELKO_DNS_DOUBLE_TEST_PEER_IP"));
  EXPECT_EQ(records->pNext, nullptr);
  Double().free(records, DnsFreeRecordList);
  records = nullptr;
  EXPECT_EQ(Double().query_utf8("nobody.local", DNS_TYPE_A, DNS_QUERY_BYPASS_CACHE, nullptr,
                                &records, nullptr),
            DNS_ERROR_RCODE_NAME_ERROR);
  EXPECT_EQ(records, nullptr);
}

// Run alone by the driver, which then watches the announcement go with the process.
TEST(LanExit, RegistersAndEndsWithoutWithdrawing) {
  static Recorder registered;  // completions may outlive the case
  static RegisterCall call;
  const std::string label = Env("ZELKO_DNS_DOUBLE_TEST_REGISTER_AS");
  ASSERT_EQ(StartRegister(call, Wide(label) + L"." + kType,
                          Wide(Env("ZELKO_DNS_DOUBLE_TEST_SELF_HOST")), 5002, {}, registered),
            static_cast<DWORD>(kPending));
  const auto done = registered.Next(kAnswerDeadline);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, ERROR_SUCCESS);
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& fields : SeenLines(label)) {
      if (fields[0] == "=") return true;
    }
    return false;
  })) << "h2's avahi-browse never resolved "
      << label;
}

}  // namespace
