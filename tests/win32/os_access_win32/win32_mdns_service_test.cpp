// The DNS-SD adapter over the Windows DNS API. Wine has no DNS-SD functions, so the adapter is
// run three ways: against this system's dnsapi.dll (under Wine: the path without DNS-SD), over
// record lists built here the way the DNS client hands them over (hostile sizes included), and
// with a table of stand-in functions that complete requests from other threads as the DNS
// client does, to check completions, cancels and the destructor.

// clang-format off
#include <windows.h>
#include <windns.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/discovery_limits.h"
#include "support/log_capture.h"
#include "win32/os_access_win32/win32_mdns_records.h"
#include "win32/os_access_win32/win32_mdns_service.h"

using namespace zelko;
using namespace std::chrono_literals;

namespace {

// A record list laid out as the DNS client's: records linked by pNext, a TXT record's string
// array running past the end of the structure. Owns everything it hands out.
class RecordList {
 public:
  RecordList& Ptr(const std::wstring& target) {
    Add(DNS_TYPE_PTR, 0).Data.PTR.pNameHost = Text(target);
    return *this;
  }
  RecordList& NullPtr() {
    Add(DNS_TYPE_PTR, 0).Data.PTR.pNameHost = nullptr;
    return *this;
  }
  RecordList& Srv(const std::wstring& target, WORD port, WORD priority = 0, WORD weight = 0) {
    DNS_RECORDW& record = Add(DNS_TYPE_SRV, 0);
    record.Data.SRV.pNameTarget = Text(target);
    record.Data.SRV.wPort = port;
    record.Data.SRV.wPriority = priority;
    record.Data.SRV.wWeight = weight;
    return *this;
  }
  RecordList& Txt(const std::vector<std::wstring>& strings) {
    DNS_RECORDW& record = Add(DNS_TYPE_TEXT, strings.size());
    record.Data.TXT.dwStringCount = static_cast<DWORD>(strings.size());
    for (std::size_t i = 0; i < strings.size(); ++i) {
      record.Data.TXT.pStringArray[i] = Text(strings[i]);
    }
    return *this;
  }
  RecordList& A(const char* dotted) {
    DNS_RECORDW& record = Add(DNS_TYPE_A, 0);
    unsigned b[4] = {};
    std::sscanf(dotted, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(b[0]), static_cast<unsigned char>(b[1]),
        static_cast<unsigned char>(b[2]), static_cast<unsigned char>(b[3])};
    std::memcpy(&record.Data.A.IpAddress, bytes, 4);
    return *this;
  }
  RecordList& Other(WORD type) {
    Add(type, 0);
    return *this;
  }

  DNS_RECORDW* head() const { return records_.empty() ? nullptr : Record(0); }
  // The same layout read as the narrow form a UTF-8 query returns (A records only differ in
  // their string pointers, which A data does not have).
  DNS_RECORDA* head_narrow() const { return reinterpret_cast<DNS_RECORDA*>(head()); }

 private:
  DNS_RECORDW* Record(std::size_t i) const {
    return reinterpret_cast<DNS_RECORDW*>(records_[i].get());
  }
  DNS_RECORDW& Add(WORD type, std::size_t txt_strings) {
    const std::size_t size = std::max(
        sizeof(DNS_RECORDW), offsetof(DNS_RECORDW, Data) + offsetof(DNS_TXT_DATAW, pStringArray) +
                                 (txt_strings + 1) * sizeof(PWSTR));
    records_.push_back(std::make_unique<std::max_align_t[]>(size / sizeof(std::max_align_t) + 1));
    DNS_RECORDW* record = Record(records_.size() - 1);
    std::memset(record, 0, size);
    record->wType = type;
    if (records_.size() > 1) Record(records_.size() - 2)->pNext = record;
    return *record;
  }
  PWSTR Text(const std::wstring& text) { return texts_.emplace_back(text).data(); }

  std::vector<std::unique_ptr<std::max_align_t[]>> records_;
  std::deque<std::wstring> texts_;
};

// ---- Records ------------------------------------------------------------------------------

TEST(Win32mDNSRecordsTest, CollectsPtrSrvAndTxtInOrderAndSkipsOtherTypes) {
  RecordList list;
  list.Ptr(L"zelko-1._grpc._tcp.local")
      .A("192.168.1.20")
      .Srv(L"HOST1.local", 59966, 3, 7)
      .Txt({L"group=abcd.0123", L"flag"})
      .Other(DNS_TYPE_AAAA)
      .Txt({L"caf\u00e9=\u2713"})
      .Ptr(L"zelko-1f3a9c._grpc._tcp.local");  // a later PTR overwrites an earlier one
  const mDNSBrowseAnswer answer = CollectBrowseAnswer(list.head());
  EXPECT_EQ(answer.instance_name, "zelko-1f3a9c._grpc._tcp.local");
  EXPECT_EQ(answer.host_name, "HOST1.local");
  EXPECT_EQ(answer.port, 59966);
  EXPECT_EQ(answer.priority, 3);
  EXPECT_EQ(answer.weight, 7);
  EXPECT_EQ(answer.txt_strings,
            (std::vector<std::string>{"group=abcd.0123", "flag", "caf\xC3\xA9=\xE2\x9C\x93"}));
  EXPECT_FALSE(answer.oversized);
  EXPECT_EQ(CollectBrowseAnswer(nullptr).instance_name, "");
}

TEST(Win32mDNSRecordsTest, HostileRecordListsAreBounded) {
  {  // a TXT record of a thousand strings: only as many as any answer is read for
    std::vector<std::wstring> strings;
    for (int i = 0; i < 1000; ++i) strings.push_back(L"k" + std::to_wstring(i) + L"=v");
    RecordList list;
    list.Txt(strings).Txt({L"late=1"});
    const mDNSBrowseAnswer answer = CollectBrowseAnswer(list.head());
    ASSERT_EQ(answer.txt_strings.size(), kMaxTxtStrings);
    EXPECT_EQ(answer.txt_strings.back(), "k31=v");
  }
  {  // TXT strings past a character-string's 255 bytes (also after UTF-8 conversion), nulls
    const std::wstring fits = L"k=" + std::wstring(kMaxTxtStringBytes - 2, L'x');
    const std::wstring too_long = L"k=" + std::wstring(kMaxTxtStringBytes - 1, L'x');
    const std::wstring wide_chars = L"k=" + std::wstring(100, L'\u2713');  // 302 UTF-8 bytes
    RecordList list;
    list.Txt({too_long, wide_chars, fits});
    const mDNSBrowseAnswer answer = CollectBrowseAnswer(list.head());
    ASSERT_EQ(answer.txt_strings.size(), 1u);
    EXPECT_EQ(answer.txt_strings[0].size(), kMaxTxtStringBytes);
  }
  {  // names longer than a DNS name: the whole answer is unusable
    const std::wstring long_name(kMaxDnsNameBytes + 1, L'a');
    for (bool in_ptr : {true, false}) {
      RecordList list;
      list.Ptr(in_ptr ? long_name : L"zelko-1._grpc._tcp.local")
          .Srv(in_ptr ? L"h.local" : long_name, 1);
      const mDNSBrowseAnswer answer = CollectBrowseAnswer(list.head());
      EXPECT_TRUE(answer.oversized) << in_ptr;
      EXPECT_FALSE(FilterBrowseAnswer(1, answer, "", "ME")) << in_ptr;
    }
  }
  {  // a list of hundreds of records is walked only so far
    RecordList list;
    for (std::size_t i = 0; i < kMaxBrowseRecords; ++i) list.Other(DNS_TYPE_AAAA);
    list.Srv(L"h.local", 1).Ptr(L"zelko-1._grpc._tcp.local");
    const mDNSBrowseAnswer answer = CollectBrowseAnswer(list.head());
    EXPECT_EQ(answer.host_name, "");
    EXPECT_EQ(answer.instance_name, "");
  }
  {  // null name pointers are no names
    RecordList list;
    list.NullPtr().Srv(L"h.local", 1);
    const mDNSBrowseAnswer answer = CollectBrowseAnswer(list.head());
    EXPECT_EQ(answer.instance_name, "");
    EXPECT_FALSE(answer.oversized);
  }
}

TEST(Win32mDNSRecordsTest, FilterDropsIncompleteForeignPrefixAndOwnAnswers) {
  const mDNSBrowseAnswer good{"zelko-1f3a9c._grpc._tcp.local",  "MYPC.local", 59966, 1, 2,
                              {"group=tok", "group", "empty="}, false};
  struct Case {
    const char* what;
    mDNSBrowseAnswer answer;
    const char* computer_name;
    bool passes;
  };
  auto with = [&](auto change) {
    mDNSBrowseAnswer answer = good;
    change(answer);
    return answer;
  };
  const Case cases[] = {
      {"complete", good, "OTHER", true},
      {"no instance", with([](auto& a) { a.instance_name.clear(); }), "OTHER", false},
      {"no host", with([](auto& a) { a.host_name.clear(); }), "OTHER", false},
      {"no port", with([](auto& a) { a.port = 0; }), "OTHER", false},
      {"prefix in capitals",
       with([](auto& a) { a.instance_name = "ZELKO-1F3A9C._grpc._tcp.local"; }), "OTHER", true},
      {"other prefix", with([](auto& a) { a.instance_name = "zelk-1._grpc._tcp.local"; }), "OTHER",
       false},
      // This computer's own announcement: the host's first label is the computer name, in any
      // case (DNS names are case-insensitive). A name that merely contains it is another host.
      {"own host", good, "MYPC", false},
      {"own host, other case", good, "mypc", false},
      {"own host, trailing dot", with([](auto& a) { a.host_name = "MYPC.local."; }), "MYPC", false},
      {"host containing the name", good, "MY", true},
      {"host inside the name", good, "MYPC2", true},
      {"no computer name", good, "", true},
  };
  for (const Case& c : cases) {
    const std::optional<mDNSFoundService> found =
        FilterBrowseAnswer(42, c.answer, "zelko-", c.computer_name);
    EXPECT_EQ(found.has_value(), c.passes) << c.what;
  }
  const std::optional<mDNSFoundService> found = FilterBrowseAnswer(42, good, "zelko-", "OTHER");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->request_id, 42);
  EXPECT_EQ(found->instance_name, good.instance_name);
  EXPECT_EQ(found->host_name, "MYPC.local");
  EXPECT_EQ(found->port, 59966);
  EXPECT_EQ(found->priority, 1);
  EXPECT_EQ(found->weight, 2);
  // A TXT string without "=" yields no property; "key=" yields an empty value.
  EXPECT_EQ(found->properties, (mDNSProperties{{"group", "tok"}, {"empty", ""}}));
}

TEST(Win32mDNSRecordsTest, AddressesAndRegisteredNames) {
  RecordList list;
  list.A("192.168.1.20").Other(DNS_TYPE_CNAME).A("10.0.0.1").Other(DNS_TYPE_AAAA);
  EXPECT_EQ(CollectIPv4Addresses(list.head_narrow()),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.1"}));
  RecordList many;
  for (int i = 0; i < 40; ++i) many.A("10.1.2.3");
  EXPECT_EQ(CollectIPv4Addresses(many.head_narrow()).size(), kMaxAddressRecords);
  EXPECT_TRUE(CollectIPv4Addresses(nullptr).empty());

  std::wstring name = L"zelko-1._grpc._tcp.local";
  std::wstring long_name(kMaxDnsNameBytes + 1, L'a');
  DNS_SERVICE_INSTANCE instance{};
  instance.pszInstanceName = name.data();
  EXPECT_EQ(RegisteredInstanceName(&instance), "zelko-1._grpc._tcp.local");
  instance.pszInstanceName = long_name.data();
  EXPECT_EQ(RegisteredInstanceName(&instance), "");
  instance.pszInstanceName = nullptr;
  EXPECT_EQ(RegisteredInstanceName(&instance), "");
  EXPECT_EQ(RegisteredInstanceName(nullptr), "");
}

// ---- This system's dnsapi.dll -------------------------------------------------------------

TEST(Win32mDNSServiceSystemTest, WithoutDnsSdIdsAreHandedOutAndNeverComplete) {
  zelko::testing::LogCapture log;
  if (SystemDnsSdFunctions().HasServiceFunctions()) {
    GTEST_SKIP() << "this system has the DNS-SD functions (Windows 10 or later)";
  }
  std::atomic<int> completions{0};
  {
    Win32mDNSService mdns;
    Win32mDNSService second;  // the functions are looked up (and the lack told) once
    EXPECT_EQ(log.Count("[warning] Win32mDNSService: DNS-SD is not available on this system, "
                        "computers are found only by address"),
              1);
    EXPECT_FALSE(mdns.IsAvailable());
    const std::int32_t registration =
        mdns.RegisterService("zelko-1f3a9c", "grpc", "tcp", 59966, true, {{"group", "abcd.01"}},
                             [&](const mDNSRegisteredService&) { ++completions; });
    const std::int32_t browse = mdns.StartDiscover("zelko-", "grpc", "tcp",
                                                   [&](const mDNSFoundService&) { ++completions; });
    // The discovery service counts a registration that was accepted as started.
    EXPECT_EQ(registration, 4097);
    EXPECT_EQ(browse, 4098);
    // Refusals still hold: a withdrawal gives 0, an invalid property refuses the registration.
    EXPECT_EQ(mdns.RegisterService("zelko-1f3a9c", "grpc", "tcp", 59966, false, {}, {}), 0);
    EXPECT_EQ(mdns.RegisterService("zelko-1", "grpc", "tcp", 59966, true, {{"group", ""}}, {}), 0);
    EXPECT_TRUE(log.Contains("[error] mDNS: invalid property pair group:"));
    std::this_thread::sleep_for(300ms);
    mdns.CancelRequest(browse);
    mdns.CancelRequest(browse);  // twice: the second finds nothing
  }                              // destroyed with the registration still pending
  EXPECT_EQ(completions.load(), 0);
}

// ---- Stand-in DNS API -----------------------------------------------------------------------

// What the stand-in functions saw; the test plays the DNS client's threads with the contexts.
struct FakeDns {
  std::mutex mutex;
  DWORD register_status = static_cast<DWORD>(kDnsRequestPending);
  DNS_STATUS browse_status = kDnsRequestPending;
  std::vector<DNS_SERVICE_REGISTER_REQUEST> registrations;
  std::vector<DNS_SERVICE_REGISTER_REQUEST> withdrawals;
  std::vector<std::wstring> registered_names;  // of both, in call order
  std::vector<DNS_SERVICE_BROWSE_REQUEST> browses;
  std::vector<std::wstring> browse_names;
  // Copies of what DnsServiceConstructInstance was given, in call order.
  struct Constructed {
    std::wstring instance_name, host_name;
    WORD port = 0;
    std::vector<std::pair<std::wstring, std::wstring>> properties;
  };
  std::vector<Constructed> constructed;
  std::vector<void*> cancelled;
  // The addresses the start calls were given, and those the cancels were given.
  std::vector<PDNS_SERVICE_CANCEL> cancel_records;
  std::vector<PDNS_SERVICE_CANCEL> cancel_calls;
  std::vector<PDNS_SERVICE_REGISTER_REQUEST> register_pointers;
  std::vector<PDNS_SERVICE_REGISTER_REQUEST> deregister_pointers;
  std::vector<DNS_SERVICE_RESOLVE_REQUEST> resolves;
  std::vector<std::wstring> resolve_names;
  DNS_STATUS resolve_status = kDnsRequestPending;
  int instances_alive = 0;
  std::vector<void*> freed_records;
  std::vector<std::string> queried;
  DNS_RECORDA* query_answer = nullptr;
  std::atomic<int> next_handle{1};
};
FakeDns* g_fake = nullptr;

PDNS_SERVICE_INSTANCE WINAPI FakeConstruct(PCWSTR name, PCWSTR host, PIP4_ADDRESS, PIP6_ADDRESS,
                                           WORD port, WORD, WORD, DWORD count, PCWSTR* keys,
                                           PCWSTR* values) {
  std::lock_guard lock(g_fake->mutex);
  FakeDns::Constructed copy{name, host, port, {}};
  for (DWORD i = 0; i < count; ++i) copy.properties.emplace_back(keys[i], values[i]);
  g_fake->constructed.push_back(copy);
  ++g_fake->instances_alive;
  auto* instance = new DNS_SERVICE_INSTANCE{};
  instance->pszInstanceName = new wchar_t[std::wcslen(name) + 1];
  std::wcscpy(instance->pszInstanceName, name);
  return instance;
}
VOID WINAPI FakeFreeInstance(PDNS_SERVICE_INSTANCE instance) {
  std::lock_guard lock(g_fake->mutex);
  --g_fake->instances_alive;
  delete[] instance->pszInstanceName;
  delete instance;
}
// The system copies the instance (the caller may release its own once the call returns): the
// stand-in copies the name, and a completion hands back an instance of its own.
PDNS_SERVICE_INSTANCE InstanceForCompletion(const std::wstring& name) {
  return FakeConstruct(name.c_str(), L"", nullptr, nullptr, 0, 0, 0, 0, nullptr, nullptr);
}
DWORD WINAPI FakeRegister(PDNS_SERVICE_REGISTER_REQUEST request, PDNS_SERVICE_CANCEL cancel) {
  std::lock_guard lock(g_fake->mutex);
  g_fake->registrations.push_back(*request);
  g_fake->register_pointers.push_back(request);
  g_fake->registered_names.emplace_back(request->pServiceInstance->pszInstanceName);
  cancel->reserved = reinterpret_cast<PVOID>(static_cast<std::intptr_t>(g_fake->next_handle++));
  g_fake->cancel_records.push_back(cancel);
  return g_fake->register_status;
}
DWORD WINAPI FakeDeRegister(PDNS_SERVICE_REGISTER_REQUEST request, PDNS_SERVICE_CANCEL cancel) {
  std::lock_guard lock(g_fake->mutex);
  EXPECT_EQ(cancel, nullptr);
  g_fake->withdrawals.push_back(*request);
  g_fake->deregister_pointers.push_back(request);
  g_fake->registered_names.emplace_back(request->pServiceInstance->pszInstanceName);
  return static_cast<DWORD>(kDnsRequestPending);
}
DWORD WINAPI FakeRegisterCancel(PDNS_SERVICE_CANCEL cancel) {
  std::lock_guard lock(g_fake->mutex);
  g_fake->cancelled.push_back(cancel->reserved);
  g_fake->cancel_calls.push_back(cancel);
  return ERROR_SUCCESS;
}
DNS_STATUS WINAPI FakeBrowseCancel(PDNS_SERVICE_CANCEL cancel) {
  return static_cast<DNS_STATUS>(FakeRegisterCancel(cancel));
}
DNS_STATUS WINAPI FakeBrowse(PDNS_SERVICE_BROWSE_REQUEST request, PDNS_SERVICE_CANCEL cancel) {
  std::lock_guard lock(g_fake->mutex);
  g_fake->browses.push_back(*request);
  g_fake->browse_names.emplace_back(request->QueryName);
  cancel->reserved = reinterpret_cast<PVOID>(static_cast<std::intptr_t>(g_fake->next_handle++));
  g_fake->cancel_records.push_back(cancel);
  return g_fake->browse_status;
}
DNS_STATUS WINAPI FakeResolve(PDNS_SERVICE_RESOLVE_REQUEST request, PDNS_SERVICE_CANCEL cancel) {
  std::lock_guard lock(g_fake->mutex);
  g_fake->resolves.push_back(*request);
  g_fake->resolve_names.emplace_back(request->QueryName);
  cancel->reserved = reinterpret_cast<PVOID>(static_cast<std::intptr_t>(g_fake->next_handle++));
  g_fake->cancel_records.push_back(cancel);
  return g_fake->resolve_status;
}
DNS_STATUS WINAPI FakeResolveCancel(PDNS_SERVICE_CANCEL cancel) {
  return static_cast<DNS_STATUS>(FakeRegisterCancel(cancel));
}
VOID WINAPI FakeFree(PVOID data, DNS_FREE_TYPE type) {
  std::lock_guard lock(g_fake->mutex);
  EXPECT_EQ(type, DnsFreeRecordList);
  g_fake->freed_records.push_back(data);
}
DNS_STATUS WINAPI FakeQuery(PCSTR name, WORD type, DWORD options, PIP4_ARRAY servers,
                            PDNS_RECORDA* records, PVOID*) {
  std::lock_guard lock(g_fake->mutex);
  EXPECT_EQ(type, DNS_TYPE_A);
  EXPECT_EQ(options, static_cast<DWORD>(DNS_QUERY_BYPASS_CACHE));
  EXPECT_EQ(servers, nullptr);
  g_fake->queried.emplace_back(name);
  *records = g_fake->query_answer;
  return g_fake->query_answer ? ERROR_SUCCESS : DNS_ERROR_RCODE_NAME_ERROR;
}

class Win32mDNSServiceFakeTest : public ::testing::Test {
 protected:
  Win32mDNSServiceFakeTest() {
    g_fake = &fake_;
    functions_.construct_instance = &FakeConstruct;
    functions_.free_instance = &FakeFreeInstance;
    functions_.register_service = &FakeRegister;
    functions_.deregister_service = &FakeDeRegister;
    functions_.register_cancel = &FakeRegisterCancel;
    functions_.browse = &FakeBrowse;
    functions_.browse_cancel = &FakeBrowseCancel;
    functions_.resolve = &FakeResolve;
    functions_.resolve_cancel = &FakeResolveCancel;
    functions_.free = &FakeFree;
    functions_.query_utf8 = &FakeQuery;
    mdns_.emplace(functions_);
    // A DNS host name that differs from the NetBIOS name, as on many Windows computers.
    mdns_->SetComputerNamesForTesting("my-laptop", "MYPC");
  }
  ~Win32mDNSServiceFakeTest() override {
    mdns_.reset();
    g_fake = nullptr;
  }

  DNS_SERVICE_REGISTER_REQUEST Registration(std::size_t i) {
    std::lock_guard lock(fake_.mutex);
    return fake_.registrations.at(i);
  }
  DNS_SERVICE_BROWSE_REQUEST Browse(std::size_t i) {
    std::lock_guard lock(fake_.mutex);
    return fake_.browses.at(i);
  }
  // A browse answer delivered on another thread, as the DNS client does.
  static void Answer(const DNS_SERVICE_BROWSE_REQUEST& browse, DNS_RECORDW* records,
                     DNS_STATUS status = ERROR_SUCCESS) {
    DNS_QUERY_RESULT result{};
    result.Version = DNS_QUERY_RESULTS_VERSION1;
    result.QueryStatus = status;
    result.pQueryRecords = records;
    std::thread([&] { browse.pBrowseCallbackV2(browse.pQueryContext, &result); }).join();
  }
  bool Freed(const void* records) {
    std::lock_guard lock(fake_.mutex);
    return std::find(fake_.freed_records.begin(), fake_.freed_records.end(), records) !=
           fake_.freed_records.end();
  }

  FakeDns fake_;
  DnsSdFunctions functions_;
  std::optional<Win32mDNSService> mdns_;
};

TEST_F(Win32mDNSServiceFakeTest, RegistrationIsAnnouncedAndItsCompletionReportsTheName) {
  ASSERT_TRUE(mdns_->IsAvailable());
  std::promise<mDNSRegisteredService> registered;
  const std::int32_t id = mdns_->RegisterService(
      "zelko-1f3a9c", "grpc", "tcp", 59966, true, {{"group", "abcd.01"}, {"k", "caf\xC3\xA9"}},
      [&](const mDNSRegisteredService& service) { registered.set_value(service); });
  ASSERT_EQ(id, 4097);
  {
    std::lock_guard lock(fake_.mutex);
    ASSERT_EQ(fake_.constructed.size(), 1u);
    const FakeDns::Constructed& made = fake_.constructed[0];
    EXPECT_EQ(made.instance_name, L"zelko-1f3a9c._grpc._tcp.local");
    // The DNS host name, which Windows' responder answers for; not the NetBIOS name.
    EXPECT_EQ(made.host_name, L"my-laptop.local");
    EXPECT_EQ(made.port, 59966);
    EXPECT_EQ(made.properties, (std::vector<std::pair<std::wstring, std::wstring>>{
                                   {L"group", L"abcd.01"}, {L"k", L"caf\u00e9"}}));
  }
  const DNS_SERVICE_REGISTER_REQUEST request = Registration(0);
  EXPECT_EQ(request.Version, static_cast<ULONG>(DNS_QUERY_REQUEST_VERSION1));
  EXPECT_FALSE(request.unicastEnabled);
  std::thread([&] {
    request.pRegisterCompletionCallback(ERROR_SUCCESS, request.pQueryContext,
                                        InstanceForCompletion(fake_.registered_names.at(0)));
  }).join();
  const mDNSRegisteredService service = registered.get_future().get();
  EXPECT_EQ(service.request_id, id);
  EXPECT_EQ(service.instance_name, "zelko-1f3a9c._grpc._tcp.local");
  // The completion took the entry: a second one (or a cancel) does nothing; instances handed
  // to completions are released on every path.
  std::thread([&] {
    request.pRegisterCompletionCallback(ERROR_SUCCESS, request.pQueryContext,
                                        InstanceForCompletion(fake_.registered_names.at(0)));
  }).join();
  mdns_->CancelRequest(id);
  std::lock_guard lock(fake_.mutex);
  EXPECT_TRUE(fake_.cancelled.empty());
  // Only the registration's own instance lives on, for its withdrawal.
  EXPECT_EQ(fake_.instances_alive, 1);
}

TEST_F(Win32mDNSServiceFakeTest, WithdrawalHandsBackTheRequestThatRegistered) {
  std::atomic<int> registered{0};
  const std::int32_t id =
      mdns_->RegisterService("zelko-1", "grpc", "tcp", 59966, true, {{"group", "x"}},
                             [&](const mDNSRegisteredService&) { ++registered; });
  ASSERT_NE(id, 0);
  const DNS_SERVICE_REGISTER_REQUEST request = Registration(0);
  std::thread([&] {
    request.pRegisterCompletionCallback(ERROR_SUCCESS, request.pQueryContext,
                                        InstanceForCompletion(L"zelko-1._grpc._tcp.local"));
  }).join();
  EXPECT_EQ(registered.load(), 1);

  EXPECT_EQ(mdns_->RegisterService("zelko-1", "grpc", "tcp", 59966, false, {}, {}), 0);
  {
    std::lock_guard lock(fake_.mutex);
    ASSERT_EQ(fake_.deregister_pointers.size(), 1u);
    // The very request (and instance) the registration used, still valid.
    EXPECT_EQ(fake_.deregister_pointers[0], fake_.register_pointers[0]);
    EXPECT_EQ(fake_.withdrawals[0].pServiceInstance, request.pServiceInstance);
    EXPECT_EQ(fake_.instances_alive, 1);
  }
  // Its completion only lets the registration go: the callable is not told again.
  const DNS_SERVICE_REGISTER_REQUEST withdrawal = fake_.withdrawals[0];
  std::thread([&] {
    withdrawal.pRegisterCompletionCallback(ERROR_SUCCESS, withdrawal.pQueryContext,
                                           InstanceForCompletion(L"zelko-1._grpc._tcp.local"));
  }).join();
  EXPECT_EQ(registered.load(), 1);
  {
    std::lock_guard lock(fake_.mutex);
    EXPECT_EQ(fake_.instances_alive, 0);
  }
  // A name that is not registered (any more) has nothing to withdraw.
  EXPECT_EQ(mdns_->RegisterService("zelko-1", "grpc", "tcp", 59966, false, {}, {}), 0);
  // One the system has not confirmed yet is cancelled, by the record its start call filled.
  ASSERT_NE(mdns_->RegisterService("zelko-2", "grpc", "tcp", 59966, true, {{"group", "x"}}, {}), 0);
  EXPECT_EQ(mdns_->RegisterService("zelko-2", "grpc", "tcp", 59966, false, {}, {}), 0);
  {
    std::lock_guard lock(fake_.mutex);
    EXPECT_EQ(fake_.deregister_pointers.size(), 1u);
    ASSERT_EQ(fake_.cancel_calls.size(), 1u);
    EXPECT_EQ(fake_.cancel_calls[0], fake_.cancel_records.back());
  }

  fake_.register_status = ERROR_ACCESS_DENIED;
  fake_.browse_status = ERROR_ACCESS_DENIED;
  EXPECT_EQ(mdns_->RegisterService("zelko-3", "grpc", "tcp", 59966, true, {{"group", "x"}}, {}), 0);
  EXPECT_EQ(mdns_->StartDiscover("zelko-", "grpc", "tcp", {}), 0);
  mdns_.reset();
  std::lock_guard lock(fake_.mutex);
  EXPECT_EQ(fake_.instances_alive, 0);
}

TEST_F(Win32mDNSServiceFakeTest, BrowseAnswersReachTheCallableUntilCancelled) {
  std::mutex mutex;
  std::vector<mDNSFoundService> found;
  const std::int32_t id =
      mdns_->StartDiscover("zelko-", "grpc", "tcp", [&](const mDNSFoundService& service) {
        std::lock_guard lock(mutex);
        found.push_back(service);
      });
  ASSERT_NE(id, 0);
  const DNS_SERVICE_BROWSE_REQUEST browse = Browse(0);
  EXPECT_EQ(browse.Version, static_cast<ULONG>(DNS_QUERY_REQUEST_VERSION2));
  EXPECT_EQ(fake_.browse_names[0], L"_grpc._tcp.local");

  RecordList peer;
  peer.Ptr(L"zelko-2._grpc._tcp.local").Srv(L"PEER.local", 59966).Txt({L"group=t"});
  RecordList own;
  own.Ptr(L"zelko-1._grpc._tcp.local").Srv(L"mypc.local", 59966).Txt({L"group=t"});
  RecordList own_dns;
  own_dns.Ptr(L"zelko-1._grpc._tcp.local").Srv(L"MY-LAPTOP.local", 59966).Txt({L"group=t"});
  RecordList failed;
  failed.Ptr(L"zelko-3._grpc._tcp.local").Srv(L"OTHER.local", 59966);
  Answer(browse, peer.head());
  Answer(browse, own.head());
  Answer(browse, own_dns.head());
  Answer(browse, failed.head(), DNS_ERROR_RCODE_SERVER_FAILURE);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].request_id, id);
    EXPECT_EQ(found[0].instance_name, "zelko-2._grpc._tcp.local");
    EXPECT_EQ(found[0].host_name, "PEER.local");
    EXPECT_EQ(found[0].properties, (mDNSProperties{{"group", "t"}}));
  }
  mdns_->CancelRequest(id);
  {
    std::lock_guard lock(fake_.mutex);
    ASSERT_EQ(fake_.cancel_calls.size(), 1u);
    EXPECT_EQ(fake_.cancel_calls[0], fake_.cancel_records[0]) << "another record than filled in";
  }
  // An answer that arrives after the cancel does nothing but release its records.
  RecordList late;
  late.Ptr(L"zelko-4._grpc._tcp.local").Srv(L"LATE.local", 59966).Txt({L"group=t"});
  Answer(browse, late.head());
  std::lock_guard lock(mutex);
  EXPECT_EQ(found.size(), 1u);
  for (const RecordList* list : {&peer, &own, &own_dns, &failed, &late})
    EXPECT_TRUE(Freed(list->head()));
}

// A resolve's completion, on another thread, with an instance the system made.
PDNS_SERVICE_INSTANCE ResolvedInstance(
    const std::wstring& host, WORD port,
    std::vector<std::pair<std::wstring, std::wstring>> properties) {
  std::vector<PCWSTR> keys;
  std::vector<PCWSTR> values;
  for (const auto& [key, value] : properties) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  PDNS_SERVICE_INSTANCE instance = FakeConstruct(L"zelko-2._grpc._tcp.local", host.c_str(), nullptr,
                                                 nullptr, port, 0, 0, 0, nullptr, nullptr);
  // The fake keeps only the name; the rest is laid out here as the system would.
  static std::deque<std::wstring> texts;
  static std::deque<std::vector<PWSTR>> arrays;
  instance->pszHostName = texts.emplace_back(host).data();
  instance->wPort = port;
  std::vector<PWSTR>& key_array = arrays.emplace_back();
  std::vector<PWSTR>& value_array = arrays.emplace_back();
  for (const auto& [key, value] : properties) {
    key_array.push_back(texts.emplace_back(key).data());
    value_array.push_back(texts.emplace_back(value).data());
  }
  instance->dwPropertyCount = static_cast<DWORD>(properties.size());
  instance->keys = key_array.data();
  instance->values = value_array.data();
  return instance;
}

class Win32mDNSServiceResolveTest : public Win32mDNSServiceFakeTest {
 protected:
  Win32mDNSServiceResolveTest() {
    browse_id_ = mdns_->StartDiscover("zelko-", "grpc", "tcp", [this](const mDNSFoundService& f) {
      std::lock_guard lock(found_mutex_);
      found_.push_back(f);
    });
  }
  std::size_t ResolveCount() {
    std::lock_guard lock(fake_.mutex);
    return fake_.resolves.size();
  }
  DNS_SERVICE_RESOLVE_REQUEST Resolve(std::size_t i) {
    std::lock_guard lock(fake_.mutex);
    return fake_.resolves.at(i);
  }
  static void Complete(const DNS_SERVICE_RESOLVE_REQUEST& resolve, DWORD status,
                       PDNS_SERVICE_INSTANCE instance) {
    std::thread([&] {
      resolve.pResolveCompletionCallback(status, resolve.pQueryContext, instance);
    }).join();
  }
  std::vector<mDNSFoundService> Found() {
    std::lock_guard lock(found_mutex_);
    return found_;
  }
  void AnswerPtrOnly(const wchar_t* instance) {
    RecordList list;
    list.Ptr(instance);
    Answer(Browse(0), list.head());
  }

  std::int32_t browse_id_ = 0;
  std::mutex found_mutex_;
  std::vector<mDNSFoundService> found_;
};

TEST_F(Win32mDNSServiceResolveTest, AnInstanceNamedAloneIsResolvedOnceAndThenFound) {
  AnswerPtrOnly(L"zelko-2._grpc._tcp.local");
  AnswerPtrOnly(L"ZELKO-2._grpc._tcp.local");  // repeated while resolving: not asked twice
  AnswerPtrOnly(L"printer._grpc._tcp.local");  // not ours: not worth a resolve
  ASSERT_EQ(ResolveCount(), 1u);
  EXPECT_TRUE(Found().empty());
  const DNS_SERVICE_RESOLVE_REQUEST resolve = Resolve(0);
  EXPECT_EQ(fake_.resolve_names[0], L"zelko-2._grpc._tcp.local");
  EXPECT_EQ(resolve.Version, static_cast<ULONG>(DNS_QUERY_REQUEST_VERSION1));

  Complete(resolve, ERROR_SUCCESS,
           ResolvedInstance(L"PEER.local", 59966, {{L"group", L"t"}, {L"pair", L"1"}}));
  std::vector<mDNSFoundService> found = Found();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].request_id, browse_id_);
  EXPECT_EQ(found[0].instance_name, "zelko-2._grpc._tcp.local");
  EXPECT_EQ(found[0].host_name, "PEER.local");
  EXPECT_EQ(found[0].port, 59966);
  EXPECT_EQ(found[0].properties, (mDNSProperties{{"group", "t"}, {"pair", "1"}}));
  // A second completion of the same resolve does nothing; the instance was released.
  Complete(resolve, ERROR_SUCCESS, ResolvedInstance(L"PEER.local", 59966, {{L"group", L"t"}}));
  EXPECT_EQ(Found().size(), 1u);
  EXPECT_EQ(mdns_->ResolvesForTesting(), 0u);

  // Answers that carry everything need no resolve; this computer's own is dropped by either
  // of its names.
  RecordList whole;
  whole.Ptr(L"zelko-3._grpc._tcp.local").Srv(L"OTHER.local", 1).Txt({L"group=t"});
  Answer(Browse(0), whole.head());
  AnswerPtrOnly(L"zelko-1._grpc._tcp.local");
  Complete(Resolve(1), ERROR_SUCCESS, ResolvedInstance(L"My-Laptop.local", 1, {}));
  AnswerPtrOnly(L"zelko-1._grpc._tcp.local");
  Complete(Resolve(2), ERROR_SUCCESS, ResolvedInstance(L"mypc.local", 1, {}));
  EXPECT_EQ(ResolveCount(), 3u);
  found = Found();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].host_name, "OTHER.local");
  std::lock_guard lock(fake_.mutex);
  EXPECT_EQ(fake_.instances_alive, 0);
}

TEST_F(Win32mDNSServiceResolveTest, FailedAndRefusedResolvesLeaveNothingBehind) {
  // A resolve the system refuses at once, one that completes with an error, and a hostile
  // instance (a property count far past its arrays is read only up to the cap): none is found,
  // and the instance may be resolved again at its next announcement.
  fake_.resolve_status = ERROR_ACCESS_DENIED;
  AnswerPtrOnly(L"zelko-2._grpc._tcp.local");
  EXPECT_EQ(mdns_->ResolvesForTesting(), 0u);
  fake_.resolve_status = kDnsRequestPending;
  AnswerPtrOnly(L"zelko-2._grpc._tcp.local");
  Complete(Resolve(1), DNS_ERROR_RCODE_NAME_ERROR, nullptr);
  AnswerPtrOnly(L"zelko-2._grpc._tcp.local");
  Complete(Resolve(2), ERROR_SUCCESS, ResolvedInstance(L"", 59966, {}));  // no host
  AnswerPtrOnly(L"zelko-2._grpc._tcp.local");
  std::vector<std::pair<std::wstring, std::wstring>> many;
  for (int i = 0; i < 100; ++i) many.emplace_back(L"k" + std::to_wstring(i), L"v");
  many.emplace_back(L"group", L"t");
  Complete(Resolve(3), ERROR_SUCCESS, ResolvedInstance(L"PEER.local", 59966, many));
  EXPECT_EQ(ResolveCount(), 4u);
  const std::vector<mDNSFoundService> found = Found();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].properties.size(), kMaxTxtStrings);  // "group" beyond the cap is not read
  EXPECT_EQ(mdns_->ResolvesForTesting(), 0u);
}

TEST_F(Win32mDNSServiceResolveTest, CancellingTheBrowseCancelsItsResolvesByTheirRecords) {
  AnswerPtrOnly(L"zelko-2._grpc._tcp.local");
  AnswerPtrOnly(L"zelko-3._grpc._tcp.local");
  ASSERT_EQ(ResolveCount(), 2u);
  PDNS_SERVICE_CANCEL browse_record = nullptr;
  std::vector<PDNS_SERVICE_CANCEL> resolve_records;
  {
    std::lock_guard lock(fake_.mutex);
    browse_record = fake_.cancel_records[0];
    resolve_records = {fake_.cancel_records[1], fake_.cancel_records[2]};
  }
  mdns_->CancelRequest(browse_id_);
  {
    std::lock_guard lock(fake_.mutex);
    // Each cancel is handed the address its start call filled in.
    std::vector<PDNS_SERVICE_CANCEL> calls = fake_.cancel_calls;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), browse_record), 1);
    for (PDNS_SERVICE_CANCEL record : resolve_records) {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), record), 1);
    }
  }
  // A completion racing the cancel, arriving after it: harmless.
  Complete(Resolve(0), ERROR_SUCCESS, ResolvedInstance(L"PEER.local", 59966, {{L"group", L"t"}}));
  EXPECT_TRUE(Found().empty());
  std::lock_guard lock(fake_.mutex);
  EXPECT_EQ(fake_.instances_alive, 0);
}

TEST_F(Win32mDNSServiceResolveTest, AResolveThatNeverCompletesIsGivenUpAndAskedAgainLater) {
  zelko::testing::LogCapture log;
  AnswerPtrOnly(L"zelko-2._grpc._tcp.local");
  ASSERT_EQ(ResolveCount(), 1u);
  // The bound is the adapter's own: waited for here, not shortened for the test.
  const auto give_up = std::chrono::steady_clock::now() + kServiceResolveTimeout + 5s;
  while (mdns_->ResolvesForTesting() != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(mdns_->ResolvesForTesting(), 0u);
  {
    std::lock_guard lock(fake_.mutex);
    ASSERT_EQ(fake_.cancel_calls.size(), 1u);
    EXPECT_EQ(fake_.cancel_calls[0], fake_.cancel_records[1]);
  }
  EXPECT_TRUE(log.Contains("mDNS: no answer to resolving zelko-2._grpc._tcp.local in 5 s"));
  // Its next announcement starts a new resolve, which the destructor cancels.
  AnswerPtrOnly(L"zelko-2._grpc._tcp.local");
  ASSERT_EQ(ResolveCount(), 2u);
  const DNS_SERVICE_RESOLVE_REQUEST late = Resolve(1);
  mdns_.reset();
  {
    std::lock_guard lock(fake_.mutex);
    ASSERT_EQ(fake_.cancel_calls.size(), 3u);  // the resolve and the browse
    EXPECT_EQ(fake_.cancel_calls[1], fake_.cancel_records[2]);
  }
  // The given-up resolve completing after the adapter is gone: released, nothing called.
  Complete(late, ERROR_SUCCESS, ResolvedInstance(L"PEER.local", 59966, {{L"group", L"t"}}));
  EXPECT_TRUE(Found().empty());
  std::lock_guard lock(fake_.mutex);
  EXPECT_EQ(fake_.instances_alive, 0);
}

TEST_F(Win32mDNSServiceFakeTest, WithoutResolveFunctionsNameOnlyAnswersAreDropped) {
  functions_.resolve = nullptr;
  functions_.resolve_cancel = nullptr;
  mdns_.emplace(functions_);
  std::atomic<int> found{0};
  ASSERT_NE(
      mdns_->StartDiscover("zelko-", "grpc", "tcp", [&](const mDNSFoundService&) { ++found; }), 0);
  RecordList list;
  list.Ptr(L"zelko-2._grpc._tcp.local");
  Answer(Browse(0), list.head());
  EXPECT_EQ(found.load(), 0);
  EXPECT_EQ(mdns_->ResolvesForTesting(), 0u);
}

TEST_F(Win32mDNSServiceFakeTest, DestructionWaitsForACallableAndLaterCompletionsAreHarmless) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> callable_returned{false};
  const std::int32_t id =
      mdns_->StartDiscover("zelko-", "grpc", "tcp", [&](const mDNSFoundService&) {
        entered.set_value();
        released.wait();
        callable_returned = true;
      });
  ASSERT_NE(id, 0);
  const DNS_SERVICE_BROWSE_REQUEST browse = Browse(0);
  RecordList peer;
  peer.Ptr(L"zelko-2._grpc._tcp.local").Srv(L"PEER.local", 59966);
  DNS_QUERY_RESULT result{};
  result.pQueryRecords = peer.head();
  std::thread dns_thread([&] { browse.pBrowseCallbackV2(browse.pQueryContext, &result); });
  entered.get_future().wait();

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    mdns_.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(destroyed.load()) << "the adapter went away under a running callable";
  release.set_value();
  destroyer.join();
  dns_thread.join();
  EXPECT_TRUE(callable_returned.load());
  {
    std::lock_guard lock(fake_.mutex);
    EXPECT_EQ(fake_.cancelled.size(), 1u);  // the open browse, by the destructor
  }
  // The cancelled browse's last answer, after the adapter is gone: records released, no call.
  RecordList late;
  late.Ptr(L"zelko-3._grpc._tcp.local").Srv(L"LATE.local", 59966);
  Answer(browse, late.head());
  EXPECT_TRUE(Freed(late.head()));
}

TEST_F(Win32mDNSServiceFakeTest, AnswersHandledAtOnceAreBounded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  const std::int32_t id =
      mdns_->StartDiscover("zelko-", "grpc", "tcp", [&](const mDNSFoundService&) {
        ++running;
        released.wait();
      });
  ASSERT_NE(id, 0);
  const DNS_SERVICE_BROWSE_REQUEST browse = Browse(0);
  RecordList peer;
  peer.Ptr(L"zelko-2._grpc._tcp.local").Srv(L"PEER.local", 59966);
  std::vector<DNS_QUERY_RESULT> results(kMaxPendingAnswers);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kMaxPendingAnswers; ++i) {
    results[i].pQueryRecords = peer.head();
    threads.emplace_back([&, i] { browse.pBrowseCallbackV2(browse.pQueryContext, &results[i]); });
  }
  for (int waited = 0; running.load() < static_cast<int>(kMaxPendingAnswers) && waited < 500;
       ++waited) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(running.load(), static_cast<int>(kMaxPendingAnswers));
  zelko::testing::LogCapture log;
  Answer(browse, peer.head());  // returns at once: dropped
  EXPECT_TRUE(log.Contains("answers are being handled already"));
  release.set_value();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(running.load(), static_cast<int>(kMaxPendingAnswers));
}

TEST_F(Win32mDNSServiceFakeTest, ResolveHostQueriesNamesAndKeepsRoutableAddresses) {
  RecordList answer;
  answer.A("127.0.0.1").Other(DNS_TYPE_CNAME).A("127.0.0.1");
  fake_.query_answer = answer.head_narrow();
  EXPECT_EQ(mdns_->ResolveHost("peer.local"), (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  EXPECT_TRUE(Freed(answer.head()));
  // Literals and names no DNS name can be are not queried.
  EXPECT_EQ(mdns_->ResolveHost("127.0.0.1"), (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_TRUE(mdns_->ResolveHost(std::string(kMaxDnsNameBytes + 1, 'a')).empty());
  EXPECT_TRUE(mdns_->ResolveHost("").empty());
  fake_.query_answer = nullptr;
  EXPECT_TRUE(mdns_->ResolveHost("gone.local").empty());
  std::lock_guard lock(fake_.mutex);
  EXPECT_EQ(fake_.queried, (std::vector<std::string>{"peer.local", "gone.local"}));
}

}  // namespace
