// The dnsapi.dll test double on its own, against a bridge scripted here (the real one and
// avahi-daemon are dns_double_lan_test's): what it hands out and when, what it demands back,
// its cancels and orders, and what it does with lines no bridge should send.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "double_client.h"

using namespace zelko::dns_double_test;
using namespace std::chrono_literals;

namespace {

// Plays the bridge by hand against the loaded double and checks what comes back through its DNS-SD
// functions. The fixture points ZELKO_DNS_DOUBLE_PORT at a fresh FakeBridge. A start call then
// connects and sends its request line before it returns kPending. Accept takes that connection and
// compares the line, the test sends answer lines, and the callbacks they cause arrive on the
// double's own threads, where a Recorder collects them for Next. The double reads its environment
// settings when a request starts, so a case must set them before the start call. Counts of blocks,
// requests and violations belong to the whole process, not to one case.
constexpr DNS_STATUS kPending = 9506;
// Waits for something that must not happen: long enough to see it on a loaded machine most of
// the time (a fault then shows as a failure), never a reason to fail on its own.
constexpr auto kQuiet = 300ms;

// One connection from the double: the request it sent, and the test's answers.
class BridgeConnection {
 public:
  // Takes ownership of the socket. Closing it looks to the double like the bridge going away: a
  // pending resolve or registration would then complete with a failure, so a case keeps its
  // connection alive for as long as the request should run.
  explicit BridgeConnection(SOCKET socket) : socket_(socket) {}
  ~BridgeConnection() { ::closesocket(socket_); }
  BridgeConnection(const BridgeConnection&) = delete;
  BridgeConnection& operator=(const BridgeConnection&) = delete;

  // Nothing is appended, so the text must bring its own newline; leaving it out sends half a line
  // on purpose. The result is false when the socket took less than the whole text, which is normal
  // once the double has closed its end.
  bool Send(const std::string& text) {
    return ::send(socket_, text.data(), static_cast<int>(text.size()), 0) ==
           static_cast<int>(text.size());
  }
  // The next line the double sends: "" once it has closed the connection, "timeout" when
  // nothing came.
  std::string ReadLine(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket_, &readable);
      // Waits in slices of 50 ms so that the deadline is looked at again between them; a 300 ms
      // timeout ends within about one slice of its time.
      timeval wait{0, 50000};
      // An error from select counts like silence: the loop tries again until the deadline, and the
      // caller sees "timeout".
      if (::select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
      char c = 0;
      // An orderly close and a reset both give "", and the start of an unfinished line is dropped.
      // An empty line would look the same to the caller.
      if (::recv(socket_, &c, 1, 0) <= 0) return "";
      // Reading one byte at a time leaves whatever follows the newline in the socket for the next
      // call, so no buffer has to be kept between calls.
      if (c == '\n') return line;
      line.push_back(c);
    }
    return "timeout";
  }

 private:
  SOCKET socket_;
};

// A bridge on 127.0.0.1 whose connections the test answers by hand.
class FakeBridge {
 public:
  FakeBridge() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays 0, which makes bind choose a free one; getsockname reads it back below, so
    // parallel runs do not fight over a fixed number.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    // Once listening, the system completes connections by itself and queues them. That is why a
    // test can make the start call and then Accept on the same thread: the double's connect and
    // send do not wait for accept.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0) {
      // A constructor cannot use the ASSERT macros, which return from the function, so the failure
      // is recorded and construction goes on.
      ADD_FAILURE() << "no listening socket for the bridge";
    }
    int length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ::ntohs(address.sin_port);
  }
  ~FakeBridge() { ::closesocket(listener_); }
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  std::uint16_t port() const { return port_; }

  // The next connection, after its request line (which must be `request`); null when none.
  std::unique_ptr<BridgeConnection> Accept(const std::string& request) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener_, &readable);
    // Up to 10 s for the connection; ReadLine below then allows another 10 s for the request line.
    timeval wait{10, 0};
    if (::select(0, &readable, nullptr, nullptr, &wait) <= 0) {
      ADD_FAILURE() << "no connection for " << request;
      return nullptr;
    }
    auto connection = std::make_unique<BridgeConnection>(::accept(listener_, nullptr, nullptr));
    const std::string line = connection->ReadLine();
    // A wrong request line fails the test but still gives back the connection, so the case can run
    // on and show what follows. The comparison is with the line as sent: percent-encoded and
    // without its newline.
    EXPECT_EQ(line, request);
    return connection;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

// The wide names and the bridge lines below describe the same service: label zelko-1f3a, type
// _zdd._tcp, domain local. Change them together, since the answers are compared with kQuery and
// kInstance.
const std::wstring kQuery = L"_zdd._tcp.local";
const std::wstring kInstance = L"zelko-1f3a._zdd._tcp.local";
const char* const kAdd = "ADD zelko-1f3a _zdd._tcp local\n";
const char* const kResolved =
    "RESOLVED zelko-1f3a _zdd._tcp local peer.local 10.1.2.3 4242 group%3Dt%C3%A9st flag\n";

class DoubleTest : public ::testing::Test {
 protected:
  // Brings the process into a known state, because the DLL and the environment outlive a single
  // case. The two assertions come first: without the double in place, the calls in the tests would
  // go through null pointers.
  void SetUp() override {
    ASSERT_NE(Double().module, nullptr) << "no dnsapi.dll in the system folder";
    // Wine's own dnsapi.dll lacks the browse function, so a null pointer here means that the wrong
    // DLL was loaded.
    ASSERT_NE(Double().browse, nullptr) << Double().path << " is not the double";
    SetEnvironment(L"ZELKO_DNS_DOUBLE_PORT", std::to_wstring(bridge_.port()));
    // Settings left by an earlier case would otherwise change the order, timing or threads of this
    // one.
    for (const wchar_t* name : {L"ZELKO_DNS_DOUBLE_ORDER", L"ZELKO_DNS_DOUBLE_RACE",
                                L"ZELKO_DNS_DOUBLE_RESOLVE_TIMEOUT_MS", L"ZELKO_DNS_DOUBLE_EARLY",
                                L"ZELKO_DNS_DOUBLE_CONCURRENT"}) {
      ClearEnvironment(name);
    }
    // A cancelled browse's last callback comes after the cancel; the cases that want it wait
    // for it, the others would end their recorder before it comes.
    SetEnvironment(L"ZELKO_DNS_DOUBLE_CANCEL_CALLBACK", L"0");
    // With a null buffer the call copies no text and just returns the count. The count runs on
    // through the process, so it is kept as a baseline.
    violations_before_ = Double().violations(nullptr, 0);
  }
  void TearDown() override {
    // Runs for each case that does not provoke breaches itself, so a double that wrongly accuses a
    // correct program fails there too.
    if (expect_no_violations_) {
      EXPECT_EQ(Double().violations(nullptr, 0), violations_before_) << Double().ViolationText();
    }
  }
  long NewViolations() const { return Double().violations(nullptr, 0) - violations_before_; }

  FakeBridge bridge_;
  long violations_before_ = 0;
  // A case that breaks the contract on purpose sets this to false and checks NewViolations itself.
  bool expect_no_violations_ = true;
};

// ---------------------------------------------------------------------------------------------

TEST_F(DoubleTest, TakesWinesPlaceInTheSystemFolderAndKeepsItsImportersWorking) {
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  // Compared without regard to case, as Windows file names are.
  EXPECT_EQ(_wcsicmp(Double().path.c_str(), (std::wstring(system) + L"\\dnsapi.dll").c_str()), 0)
      << Double().path;
  // iphlpapi imports DnsQueryConfig: its adapter list asks for the DNS servers.
  ULONG size = 0;
  // The first call passes no buffer and size 0: it must fail with ERROR_BUFFER_OVERFLOW and write
  // the size needed, which the second call then uses.
  ASSERT_EQ(::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
  std::vector<char> buffer(size);
  EXPECT_EQ(::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size),
            ERROR_SUCCESS);
  // Same two steps here: the first call is made just for the size it writes.
  ULONG fixed_size = 0;
  ::GetNetworkParams(nullptr, &fixed_size);
  std::vector<char> fixed(fixed_size);
  EXPECT_EQ(::GetNetworkParams(reinterpret_cast<FIXED_INFO*>(fixed.data()), &fixed_size),
            ERROR_SUCCESS);
  for (const char* name : {"DnsQuery_A", "DnsQuery_W", "DnsRecordListFree", "DnsQueryConfig"}) {
    EXPECT_NE(::GetProcAddress(Double().module, name), nullptr) << name;
  }
}

// Both lines go out in one write, and in the default order just the ADD line may become an answer.
// The RESOLVED line is there to show that the double drops it.
TEST_F(DoubleTest, BrowseAnswersWithThePtrRecordAloneOnItsOwnThread) {
  Recorder recorder;
  BrowseCall call;
  ASSERT_EQ(StartBrowse(call, kQuery, recorder), kPending);
  EXPECT_NE(call.cancel.reserved, nullptr) << "the cancel record is filled by the start call";
  auto connection = bridge_.Accept("BROWSE _zdd._tcp local");
  ASSERT_TRUE(connection);
  // With nothing cached, the resolution does not reach the browse.
  connection->Send(std::string(kAdd) + kResolved);
  const auto answer = recorder.Next();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->thread, ::GetCurrentThreadId());
  // The context must come back unchanged, since it is how a program's callback finds its own
  // object.
  EXPECT_EQ(answer->context, &recorder);
  EXPECT_EQ(answer->status, ERROR_SUCCESS);
  ASSERT_EQ(answer->records.size(), 1u);
  EXPECT_EQ(answer->records[0].type, DNS_TYPE_PTR);
  // A PTR record is named after the service type that was asked for and points to the instance.
  EXPECT_EQ(answer->records[0].name, kQuery);
  EXPECT_EQ(answer->records[0].target, kInstance);
  EXPECT_FALSE(recorder.Next(kQuiet)) << "the resolution reached the browse";
  EXPECT_EQ(Double().browse_cancel(&call.cancel), ERROR_SUCCESS);
  // Zero means that the records handed to the callback were freed and that the double kept none of
  // its own.
  EXPECT_EQ(Double().outstanding_blocks(), 0);
}

// In this order the ADD line is ignored and the RESOLVED line produces the one answer, with its
// four records linked in a fixed sequence.
TEST_F(DoubleTest, AllAtOnceAnswersWithPtrSrvTxtAndA) {
  SetEnvironment(L"ZELKO_DNS_DOUBLE_ORDER", L"all-at-once");
  // Version 1 passes status and records as arguments, version 2 inside a DNS_QUERY_RESULT that is
  // valid just during the call; the recorder must see the same from both.
  for (const ULONG version : {DNS_QUERY_REQUEST_VERSION1, DNS_QUERY_REQUEST_VERSION2}) {
    SCOPED_TRACE(version);
    Recorder recorder;
    BrowseCall call;
    ASSERT_EQ(StartBrowse(call, kQuery, recorder, version), kPending);
    auto connection = bridge_.Accept("BROWSE _zdd._tcp local");
    ASSERT_TRUE(connection);
    connection->Send(std::string(kAdd) + kResolved);
    const auto answer = recorder.Next();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->records.size(), 4u);
    EXPECT_EQ(answer->records[0].type, DNS_TYPE_PTR);
    EXPECT_EQ(answer->records[0].target, kInstance);
    EXPECT_EQ(answer->records[1].type, DNS_TYPE_SRV);
    EXPECT_EQ(answer->records[1].name, kInstance);
    EXPECT_EQ(answer->records[1].target, L"peer.local");
    EXPECT_EQ(answer->records[1].port, 4242);
    EXPECT_EQ(answer->records[2].type, DNS_TYPE_TEXT);
    EXPECT_EQ(answer->records[2].txt, (std::vector<std::wstring>{L"group=t\u00e9st", L"flag"}));
    EXPECT_EQ(answer->records[3].type, DNS_TYPE_A);
    EXPECT_EQ(answer->records[3].name, L"peer.local");
    EXPECT_EQ(answer->records[3].address, "10.1.2.3");
    EXPECT_EQ(Double().browse_cancel(&call.cancel), ERROR_SUCCESS);
    // SetUp switched the last callback off, so after this cancel there must be silence.
    EXPECT_FALSE(recorder.Next(kQuiet)) << "a callback after the cancel";
  }
  EXPECT_EQ(Double().outstanding_blocks(), 0);
}

// The double looks a cancel up by the record's address and then compares the value the start call
// wrote into it. Each refused attempt leaves the request running, so the right record still works
// at the end.
TEST_F(DoubleTest, CancelTakesOnlyTheRecordTheStartCallFilled) {
  Recorder recorder;
  BrowseCall call;
  ASSERT_EQ(StartBrowse(call, kQuery, recorder), kPending);
  auto connection = bridge_.Accept("BROWSE _zdd._tcp local");
  // A record that no start call filled is refused, but this is not counted as a violation: the
  // count below is 1 after the copy, not 2 or more.
  DNS_SERVICE_CANCEL never_used{};
  EXPECT_EQ(Double().browse_cancel(&never_used), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Double().browse_cancel(nullptr), ERROR_INVALID_PARAMETER);
  // A copy at another address is refused, and named as a breach of the contract.
  DNS_SERVICE_CANCEL copy = call.cancel;
  EXPECT_EQ(Double().browse_cancel(&copy), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(NewViolations(), 1) << Double().ViolationText();
  // So is the record of a browse given to the resolve's cancel.
  EXPECT_EQ(Double().resolve_cancel(&call.cancel), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(NewViolations(), 2);
  expect_no_violations_ = false;
  // Compared as a difference, because requests that have finished but were not cancelled by
  // earlier cases still count as live.
  const LONG live = Double().live_requests();
  EXPECT_EQ(Double().browse_cancel(&call.cancel), ERROR_SUCCESS);
  EXPECT_EQ(Double().live_requests(), live - 1);
  // The double remembers cancelled records, so a second cancel gives ERROR_CANCELLED instead of
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(Double().browse_cancel(&call.cancel), ERROR_CANCELLED);
  // The cancel closes the request's connection.
  EXPECT_EQ(connection->ReadLine(), "");
}

TEST_F(DoubleTest, CancelledBrowseGetsOneLastCallbackWithErrorCancelledAndNothingElse) {
  for (const bool final_callback : {true, false}) {
    SCOPED_TRACE(final_callback);
    SetEnvironment(L"ZELKO_DNS_DOUBLE_CANCEL_CALLBACK", final_callback ? L"1" : L"0");
    Recorder recorder;
    BrowseCall call;
    ASSERT_EQ(StartBrowse(call, kQuery, recorder), kPending);
    auto connection = bridge_.Accept("BROWSE _zdd._tcp local");
    connection->Send(kAdd);
    // Taking the first answer before the cancel makes sure that what is received later was caused
    // by the cancel or came after it.
    ASSERT_TRUE(recorder.Next());
    ASSERT_EQ(Double().browse_cancel(&call.cancel), ERROR_SUCCESS);
    connection->Send(kAdd);  // too late: the browse is over
    if (final_callback) {
      // This callback runs once the cancel has returned, so it must be awaited here: the recorder
      // it writes to goes out of scope at the end of the loop body.
      const auto last = recorder.Next();
      ASSERT_TRUE(last);
      EXPECT_EQ(last->status, ERROR_CANCELLED);
      EXPECT_FALSE(last->had_records);
      EXPECT_NE(last->thread, ::GetCurrentThreadId());
    }
    EXPECT_FALSE(recorder.Next(kQuiet)) << "a callback after the cancel";
  }
}

TEST_F(DoubleTest, CancelWaitsForACallbackUnderWayUnlessCalledFromIt) {
  Recorder recorder;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  recorder.during = [&](const Completion&) {
    // Blocks in the first callback alone, so an unexpected second one would not hang as well.
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
  };
  BrowseCall call;
  ASSERT_EQ(StartBrowse(call, kQuery, recorder), kPending);
  auto connection = bridge_.Accept("BROWSE _zdd._tcp local");
  connection->Send(kAdd);
  // The cancel may start just when the callback is known to be running; otherwise it could find
  // nothing to wait for and return at once.
  entered.get_future().wait();
  auto cancel =
      std::async(std::launch::async, [&] { return Double().browse_cancel(&call.cancel); });
  // A timeout is the wanted result. The 300 ms stay well under the 10 s after which the double
  // stops waiting and records a violation, which TearDown would report.
  EXPECT_EQ(cancel.wait_for(kQuiet), std::future_status::timeout)
      << "the cancel returned while the callback ran";
  release.set_value();
  EXPECT_EQ(cancel.get(), ERROR_SUCCESS);

  // From inside the request's own callback it cannot wait for itself.
  Recorder inner;
  BrowseCall inner_call;
  std::promise<DNS_STATUS> inner_status;
  // The double leaves the calling thread out when it looks for running callbacks; without that,
  // this cancel would wait 10 s for the callback it was called from.
  inner.during = [&](const Completion&) {
    inner_status.set_value(Double().browse_cancel(&inner_call.cancel));
  };
  ASSERT_EQ(StartBrowse(inner_call, kQuery, inner), kPending);
  auto inner_connection = bridge_.Accept("BROWSE _zdd._tcp local");
  inner_connection->Send(kAdd);
  auto status = inner_status.get_future();
  // The limit of 20 s lies above the double's own 10 s wait, so a cancel that gives up late is
  // still received and its violation shown, while a real deadlock fails instead of hanging.
  ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(status.get(), ERROR_SUCCESS);
}

TEST_F(DoubleTest, CancelRaceRunsACompletionDuringOrAfterTheCancel) {
  SetEnvironment(L"ZELKO_DNS_DOUBLE_ORDER", L"cancel-race");
  SetEnvironment(L"ZELKO_DNS_DOUBLE_CANCEL_CALLBACK", L"1");
  // With "after", the racing completions run inside the cancel call, which waits for them. With
  // "before", the cancel returns first and they run afterwards.
  for (const bool after : {true, false}) {
    SCOPED_TRACE(after ? "after" : "before");
    SetEnvironment(L"ZELKO_DNS_DOUBLE_RACE", after ? L"after" : L"before");
    Recorder recorder;
    std::atomic<bool> cancel_returned{false};
    std::atomic<int> during_cancel{0};
    std::promise<void> returned;
    std::shared_future<void> returned_future = returned.get_future().share();
    BrowseCall call;
    ASSERT_EQ(StartBrowse(call, kQuery, recorder), kPending);
    auto connection = bridge_.Accept("BROWSE _zdd._tcp local");
    connection->Send(kAdd);
    ASSERT_TRUE(recorder.Next());
    // Installed after the first answer was taken, so the counter sees the racing callbacks alone.
    recorder.during = [&](const Completion&) {
      if (!cancel_returned) ++during_cancel;
      // Before: the cancel returns although this callback cannot end until it has.
      if (!after) returned_future.wait();
    };
    auto cancel =
        std::async(std::launch::async, [&] { return Double().browse_cancel(&call.cancel); });
    // With "before", the callback is held until the cancel has returned. If the cancel waited for
    // it, neither could go on until the double's 10 s had passed.
    ASSERT_EQ(cancel.wait_for(20s), std::future_status::ready) << "the cancel waited";
    EXPECT_EQ(cancel.get(), ERROR_SUCCESS);
    cancel_returned = true;
    returned.set_value();
    // The last answer again, then the documented ERROR_CANCELLED.
    const auto repeat = recorder.Next();
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->status, ERROR_SUCCESS);
    // One record, because the repeated answer came from an ADD line; one from a RESOLVED line
    // would carry four.
    ASSERT_EQ(repeat->records.size(), 1u);
    EXPECT_EQ(repeat->records[0].target, kInstance);
    const auto last = recorder.Next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, ERROR_CANCELLED);
    // After: both ran inside the cancel call, which returned once they had.
    if (after) {
      // Two: the repeated answer and the ERROR_CANCELLED callback. With "before" the number
      // depends on timing, because a callback may begin before cancel_returned is set, so it is
      // not checked.
      EXPECT_EQ(during_cancel, 2);
    }
    EXPECT_FALSE(recorder.Next(kQuiet));
    // The hook refers to variables declared after the recorder, which are destroyed before it; it
    // is removed while they still exist.
    recorder.during = nullptr;
    EXPECT_EQ(Double().browse_cancel(&call.cancel), ERROR_CANCELLED);
  }
  EXPECT_EQ(Double().outstanding_blocks(), 0);
}

TEST_F(DoubleTest, EarlyCompletionRunsBeforeTheStartCallReturns) {
  SetEnvironment(L"ZELKO_DNS_DOUBLE_EARLY", L"1");
  Recorder recorder;
  RegisterCall call;
  std::atomic<bool> returned{false};
  std::atomic<bool> completed_inside{false};
  recorder.during = [&](const Completion&) { completed_inside = !returned; };
  // With the early setting the start call waits for its first completion, and that needs the
  // REGISTERED line this thread sends. On one thread the call would wait its 10 s for nothing.
  auto start = std::async(std::launch::async, [&] {
    const DWORD status = StartRegister(call, L"fast._zdd._tcp.local", L"h1.local", 9, {}, recorder);
    returned = true;
    return status;
  });
  auto connection = bridge_.Accept("REGISTER fast _zdd._tcp local h1.local 9");
  // The record is filled before the completion can come.
  connection->Send("REGISTERED fast\n");
  EXPECT_EQ(start.get(), static_cast<DWORD>(kPending));
  ASSERT_TRUE(recorder.Next());
  // True just when the callback ran while StartRegister had not yet returned, since the flag is
  // set right after the call.
  EXPECT_TRUE(completed_inside);
  recorder.during = nullptr;
  EXPECT_EQ(Double().register_cancel(&call.cancel), ERROR_SUCCESS);
}

TEST_F(DoubleTest, ConcurrentAnswersOfOneBrowseRunAtOnce) {
  // With this setting an answer gets a thread of its own. Without it both would run in turn on the
  // thread that reads the bridge, the first would wait out its 20 s and overlapped would stay
  // false.
  SetEnvironment(L"ZELKO_DNS_DOUBLE_CONCURRENT", L"1");
  Recorder recorder;
  std::promise<void> second_began;
  std::shared_future<void> second = second_began.get_future().share();
  std::atomic<int> began{0};
  std::atomic<bool> overlapped{false};
  recorder.during = [&](const Completion&) {
    if (began++ == 0) {
      // The first waits until the second has begun: both inside the callback at once.
      overlapped = second.wait_for(20s) == std::future_status::ready;
    } else {
      second_began.set_value();
    }
  };
  BrowseCall call;
  ASSERT_EQ(StartBrowse(call, kQuery, recorder), kPending);
  auto connection = bridge_.Accept("BROWSE _zdd._tcp local");
  // Two different instances in one write, so both answers are ready at nearly the same time.
  connection->Send(std::string(kAdd) + "ADD zelko-2b _zdd._tcp local\n");
  ASSERT_TRUE(recorder.Next());
  ASSERT_TRUE(recorder.Next());
  EXPECT_TRUE(overlapped);
  recorder.during = nullptr;
  EXPECT_EQ(Double().browse_cancel(&call.cancel), ERROR_SUCCESS);
  EXPECT_EQ(Double().outstanding_blocks(), 0);
}

TEST_F(DoubleTest, LinesNoBridgeShouldSendAreSkipped) {
  // In this order a RESOLVED line becomes an answer, so a bad one that slipped through would show
  // up as a callback.
  SetEnvironment(L"ZELKO_DNS_DOUBLE_ORDER", L"all-at-once");
  Recorder recorder;
  BrowseCall call;
  ASSERT_EQ(StartBrowse(call, kQuery, recorder), kPending);
  auto connection = bridge_.Accept("BROWSE _zdd._tcp local");
  const std::string head = "RESOLVED zelko-1f3a _zdd._tcp local peer.local 10.1.2.3 ";
  std::string many_txt = head + "4242";
  for (int i = 0; i < 65; ++i) many_txt += " a";
  // Those without a note, from the top: an octet past 255, an octet with a leading zero, a label
  // of 64 bytes where DNS allows 63, a domain other than local, a type that is not of the form
  // _name._tcp, a line break inside the host name, a missing port, an empty field from a doubled
  // space, and an unknown verb.
  const std::string bad[] = {
      std::string(20000, 'x'),  // longer than any line may be
      head + "0",               // port 0
      head + "70000",           // past 65535
      "RESOLVED zelko-1f3a _zdd._tcp local peer.local 10.1.2.300 4242",
      "RESOLVED zelko-1f3a _zdd._tcp local peer.local 010.1.2.3 4242",
      head + "4242 %ZZ",                       // not an escape
      head + "4242 %C3",                       // UTF-8 cut short
      head + "4242 a%00b",                     // a NUL inside a TXT string
      head + "4242 " + std::string(256, 'v'),  // a TXT string past 255 bytes
      many_txt,                                // 65 TXT strings
      "RESOLVED " + std::string(64, 'l') + " _zdd._tcp local peer.local 10.1.2.3 4242",
      "RESOLVED zelko-1f3a _zdd._tcp example.com peer.local 10.1.2.3 4242",
      "RESOLVED zelko-1f3a zdd local peer.local 10.1.2.3 4242",
      "RESOLVED zelko-1f3a _zdd._tcp local %0A.local 10.1.2.3 4242",
      "RESOLVED zelko-1f3a _zdd._tcp local peer.local 10.1.2.3",
      "RESOLVED  zelko-1f3a _zdd._tcp local peer.local 10.1.2.3 4242",
      "HELLO",
  };
  for (const auto& line : bad) connection->Send(line + "\n");
  // Half a line, the rest later: one answer.
  connection->Send("RESOLVED zelko-1f3a _zdd._tcp local peer.l");
  // Completes the line begun above. The answer also proves that the browse went on reading after
  // all the bad lines.
  connection->Send("ocal 10.1.2.3 4242 ok%3D1\n");
  const auto answer = recorder.Next();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->records.size(), 4u);
  // Lines are handled in order, so finding this TXT string in the first answer already means that
  // no earlier line became one.
  EXPECT_EQ(answer->records[2].txt, std::vector<std::wstring>{L"ok=1"});
  EXPECT_FALSE(recorder.Next(kQuiet)) << "a line that breaks the protocol became an answer";
  EXPECT_EQ(Double().browse_cancel(&call.cancel), ERROR_SUCCESS);
}

TEST_F(DoubleTest, ResolveGivesTheInstanceOrAnError) {
  Recorder recorder;
  ResolveCall call;
  // Asked in capitals on purpose: the request line keeps the program's spelling, the match with
  // the bridge's answer ignores case, and the instance comes back in the bridge's spelling.
  ASSERT_EQ(StartResolve(call, L"ZELKO-1F3A._zdd._tcp.local", recorder), kPending);
  auto connection = bridge_.Accept("RESOLVE ZELKO-1F3A _zdd._tcp local");
  // Another instance's answer is not this one's.
  connection->Send("RESOLVED zelko-other _zdd._tcp local other.local 10.9.9.9 1 x\n");
  // The first matching RESOLVED line ends the resolve, so the END behind it must not cause a
  // second completion.
  connection->Send(std::string(kResolved) + "END\n");
  const auto done = recorder.Next();
  ASSERT_TRUE(done);
  EXPECT_NE(done->thread, ::GetCurrentThreadId());
  EXPECT_EQ(done->status, ERROR_SUCCESS);
  ASSERT_TRUE(done->instance);
  EXPECT_EQ(done->instance->name, kInstance);
  EXPECT_EQ(done->instance->host, L"peer.local");
  EXPECT_EQ(done->instance->ipv4, "10.1.2.3");
  EXPECT_EQ(done->instance->port, 4242);
  using Property = std::pair<std::wstring, std::wstring>;
  EXPECT_EQ(done->instance->properties,
            (std::vector<Property>{{L"group", L"t\u00e9st"}, {L"flag", L""}}));
  EXPECT_FALSE(recorder.Next(kQuiet));
  // A finished resolve still holds its record, so cancelling it succeeds; there is just nothing
  // left to stop.
  EXPECT_EQ(Double().resolve_cancel(&call.cancel), ERROR_SUCCESS);

  // Nobody answers: ERROR_TIMEOUT without an instance.
  SetEnvironment(L"ZELKO_DNS_DOUBLE_RESOLVE_TIMEOUT_MS", L"200");
  ResolveCall unanswered;
  ASSERT_EQ(StartResolve(unanswered, kInstance, recorder), kPending);
  auto silent = bridge_.Accept("RESOLVE zelko-1f3a _zdd._tcp local");
  const auto timed_out = recorder.Next();
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->status, ERROR_TIMEOUT);
  EXPECT_FALSE(timed_out->instance);

  ResolveCall bad_name;
  // The name has no service type in it and is refused before any connection is made, so there is
  // nothing to Accept.
  EXPECT_EQ(StartResolve(bad_name, L"no-type.local", recorder), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Double().outstanding_blocks(), 0);
}

// No connection is opened in this order, which is why the case never calls Accept; the request
// stays pending until its cancel.
TEST_F(DoubleTest, ResolveNeverCompletesUntilCancelledAndNotAfter) {
  SetEnvironment(L"ZELKO_DNS_DOUBLE_ORDER", L"resolve-never");
  Recorder recorder;
  ResolveCall call;
  ASSERT_EQ(StartResolve(call, kInstance, recorder), kPending);
  EXPECT_FALSE(recorder.Next(kQuiet));
  EXPECT_EQ(Double().resolve_cancel(&call.cancel), ERROR_SUCCESS);
  EXPECT_FALSE(recorder.Next(kQuiet));
  EXPECT_EQ(Double().resolve_cancel(&call.cancel), ERROR_CANCELLED);
}

TEST_F(DoubleTest, RegisterCompletesWithACopyAndDeRegisterWithdrawsIt) {
  Recorder registered;
  RegisterCall call;
  ASSERT_EQ(StartRegister(call, L"zelko-77._zdd._tcp.local", L"H1.local", 59966,
                          {{L"group", L"t\u00e9st"}}, registered),
            static_cast<DWORD>(kPending));
  auto connection =
      bridge_.Accept("REGISTER zelko-77 _zdd._tcp local H1.local 59966 group%3Dt%C3%A9st");
  ASSERT_TRUE(connection);
  connection->Send("REGISTERED zelko-77\n");
  const auto done = registered.Next();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, ERROR_SUCCESS);
  ASSERT_TRUE(done->instance);
  // The name is put together from the label the bridge confirmed, while host and port come from
  // the double's copy of the program's instance.
  EXPECT_EQ(done->instance->name, L"zelko-77._zdd._tcp.local");
  EXPECT_EQ(done->instance->host, L"H1.local");
  EXPECT_EQ(done->instance->port, 59966);

  Recorder withdrawn;
  EXPECT_EQ(Withdraw(L"zelko-77._zdd._tcp.local", L"H1.local", 59966, withdrawn),
            static_cast<DWORD>(kPending));
  // The withdrawal finds the registration by its instance name, ignoring case, and travels over
  // the connection that the REGISTER line opened.
  EXPECT_EQ(connection->ReadLine(), "WITHDRAW");
  connection->Send("WITHDRAWN\n");
  const auto gone = withdrawn.Next();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, ERROR_SUCCESS);
  ASSERT_TRUE(gone->instance);
  EXPECT_EQ(gone->instance->name, L"zelko-77._zdd._tcp.local");
  EXPECT_FALSE(registered.Next(kQuiet));
  // The first withdrawal already took the name out of the double's list, so a second finds nothing
  // and no callback follows.
  EXPECT_EQ(Withdraw(L"zelko-77._zdd._tcp.local", L"H1.local", 59966, withdrawn),
            static_cast<DWORD>(ERROR_NOT_FOUND));
  // Withdrawing does not release the cancel record; the finished request stays live until this
  // call.
  EXPECT_EQ(Double().register_cancel(&call.cancel), ERROR_SUCCESS);
  EXPECT_EQ(Double().outstanding_blocks(), 0);
}

TEST_F(DoubleTest, RegisterFailureAndCancel) {
  Recorder recorder;
  RegisterCall refused;
  ASSERT_EQ(StartRegister(refused, L"taken._zdd._tcp.local", L"h1.local", 1, {}, recorder),
            static_cast<DWORD>(kPending));
  auto connection = bridge_.Accept("REGISTER taken _zdd._tcp local h1.local 1");
  connection->Send("FAILED 9711\n");
  const auto done = recorder.Next();
  ASSERT_TRUE(done);
  // The number in the bridge's FAILED line reaches the callback unchanged as its status.
  EXPECT_EQ(done->status, 9711u);
  EXPECT_FALSE(done->instance);

  // Cancelled before the bridge confirms: no completion, and the announcement is dropped.
  RegisterCall cancelled;
  ASSERT_EQ(StartRegister(cancelled, L"early._zdd._tcp.local", L"h1.local", 2, {}, recorder),
            static_cast<DWORD>(kPending));
  auto early = bridge_.Accept("REGISTER early _zdd._tcp local h1.local 2");
  EXPECT_EQ(Double().register_cancel(&cancelled.cancel), ERROR_SUCCESS);
  EXPECT_EQ(early->ReadLine(), "");
  // Sent after the cancel to show that a late confirmation brings no completion.
  early->Send("REGISTERED early\n");
  EXPECT_FALSE(recorder.Next(kQuiet));
  EXPECT_EQ(Double().register_cancel(&cancelled.cancel), ERROR_CANCELLED);

  // Cancelled while its withdrawal is under way: the withdrawal still completes.
  RegisterCall withdrawing;
  ASSERT_EQ(StartRegister(withdrawing, L"going._zdd._tcp.local", L"h1.local", 3, {}, recorder),
            static_cast<DWORD>(kPending));
  auto going = bridge_.Accept("REGISTER going _zdd._tcp local h1.local 3");
  going->Send("REGISTERED going\n");
  ASSERT_TRUE(recorder.Next());
  Recorder withdrawn;
  ASSERT_EQ(Withdraw(L"going._zdd._tcp.local", L"h1.local", 3, withdrawn),
            static_cast<DWORD>(kPending));
  EXPECT_EQ(going->ReadLine(), "WITHDRAW");
  // No WITHDRAWN line is ever sent here. The cancel closes the connection, and the double takes
  // that as the end of the announcement and completes the withdrawal with success.
  EXPECT_EQ(Double().register_cancel(&withdrawing.cancel), ERROR_SUCCESS);
  const auto gone = withdrawn.Next();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, ERROR_SUCCESS);

  RegisterCall invalid;
  // Port 0 here and the empty property key below are both refused before the bridge is contacted,
  // so no connection has to be accepted.
  EXPECT_EQ(StartRegister(invalid, L"no-port._zdd._tcp.local", L"h1.local", 0, {}, recorder),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(StartRegister(invalid, L"x._zdd._tcp.local", L"h1.local", 1, {{L"", L"v"}}, recorder),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(DoubleTest, FreesAreCheckedAgainstWhatWasHandedOut) {
  PCWSTR keys[] = {L"k"};
  PCWSTR values[] = {L"v"};
  PDNS_SERVICE_INSTANCE instance = Double().construct_instance(
      L"a._zdd._tcp.local", L"h.local", nullptr, nullptr, 1, 0, 1, 1, keys, values);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->dwInterfaceIndex, 0u);
  EXPECT_STREQ(instance->values[0], L"v");
  // The refused free must leave the block alone: free_instance below still gives it back without a
  // further violation.
  Double().free(instance, DnsFreeRecordList);  // an instance is not a record list
  EXPECT_EQ(NewViolations(), 1);
  Double().free_instance(instance);
  Double().free_instance(instance);  // twice
  EXPECT_EQ(NewViolations(), 2);
  PDNS_RECORDA records = nullptr;
  // An address in text form is answered by the double itself, which gives a record list without a
  // bridge connection.
  ASSERT_EQ(Double().query_utf8("10.0.0.7", DNS_TYPE_A, DNS_QUERY_BYPASS_CACHE, nullptr, &records,
                                nullptr),
            ERROR_SUCCESS);
  Double().free_instance(reinterpret_cast<PDNS_SERVICE_INSTANCE>(records));
  EXPECT_EQ(NewViolations(), 3);
  Double().free(records, DnsFreeRecordList);
  // Still 3: the wrong call above did not release the list, so this correct one is not a second
  // free.
  EXPECT_EQ(NewViolations(), 3);
  EXPECT_EQ(Double().outstanding_blocks(), 0);
  expect_no_violations_ = false;
}

TEST_F(DoubleTest, HostQueriesAnswerAddressesLocalNamesAndNothingElse) {
  struct Case {
    const char* name;
    WORD type;
    DNS_STATUS status;
    std::vector<std::string> addresses;
  };
  // No bridge is asked for any of these.
  const Case cases[] = {
      {"10.213.55.12", DNS_TYPE_A, ERROR_SUCCESS, {"10.213.55.12"}},
      {"10.213.55.12.", DNS_TYPE_A, ERROR_SUCCESS, {"10.213.55.12"}},
      {"10.213.55.12", DNS_TYPE_AAAA, DNS_INFO_NO_RECORDS, {}},
      {"peer.example.com", DNS_TYPE_A, DNS_ERROR_RCODE_NAME_ERROR, {}},
      {"", DNS_TYPE_A, DNS_ERROR_RCODE_NAME_ERROR, {}},
  };
  for (const auto& c : cases) {
    PDNS_RECORDA records = nullptr;
    EXPECT_EQ(
        Double().query_utf8(c.name, c.type, DNS_QUERY_BYPASS_CACHE, nullptr, &records, nullptr),
        c.status)
        << c.name;
    std::vector<std::string> got;
    for (auto* record = records; record != nullptr; record = record->pNext) {
      EXPECT_EQ(record->wType, DNS_TYPE_A);
      got.push_back(IPv4ToText(record->Data.A.IpAddress));
    }
    EXPECT_EQ(got, c.addresses) << c.name;
    // A query that fails leaves the pointer null, so there is nothing to free.
    if (records != nullptr) Double().free(records, DnsFreeRecordList);
  }

  // The query blocks until the bridge has answered, so it runs on another thread while this one
  // plays the bridge.
  auto answer = std::async(std::launch::async, [] {
    PDNS_RECORDA records = nullptr;
    const DNS_STATUS status = Double().query_utf8("peer.local", DNS_TYPE_A, DNS_QUERY_BYPASS_CACHE,
                                                  nullptr, &records, nullptr);
    std::vector<std::string> got;
    for (auto* record = records; record != nullptr; record = record->pNext) {
      got.push_back(std::string(record->pName) + " " + IPv4ToText(record->Data.A.IpAddress));
    }
    if (records != nullptr) Double().free(records, DnsFreeRecordList);
    return std::make_pair(status, got);
  });
  auto connection = bridge_.Accept("QUERY_A peer.local");
  // END closes the list; without it the query would go on waiting for more addresses until its
  // time ran out.
  connection->Send("A 10.1.2.3\nA 10.1.2.4\nEND\n");
  const auto [status, got] = answer.get();
  EXPECT_EQ(status, ERROR_SUCCESS);
  EXPECT_EQ(got, (std::vector<std::string>{"peer.local 10.1.2.3", "peer.local 10.1.2.4"}));

  auto missing = std::async(std::launch::async, [] {
    PDNS_RECORDA records = nullptr;
    return Double().query_utf8("gone.local", DNS_TYPE_A, 0, nullptr, &records, nullptr);
  });
  // 9003 is the value of DNS_ERROR_RCODE_NAME_ERROR. A failure is passed on as the status because
  // no address came before it.
  bridge_.Accept("QUERY_A gone.local")->Send("FAILED 9003\n");
  EXPECT_EQ(missing.get(), DNS_ERROR_RCODE_NAME_ERROR);
  EXPECT_EQ(Double().outstanding_blocks(), 0);
}

TEST_F(DoubleTest, WithoutABridgeRequestsFailAtOnce) {
  ClearEnvironment(L"ZELKO_DNS_DOUBLE_PORT");
  Recorder recorder;
  BrowseCall call;
  EXPECT_EQ(StartBrowse(call, kQuery, recorder), ERROR_SERVICE_NOT_ACTIVE);
  // The record is filled once the request line has gone out, so a start call that fails leaves it
  // as it was.
  EXPECT_EQ(call.cancel.reserved, nullptr);
  BrowseCall bad;
  // The name is checked before the bridge is looked for, so the error is ERROR_INVALID_PARAMETER
  // and not ERROR_SERVICE_NOT_ACTIVE.
  EXPECT_EQ(StartBrowse(bad, L"not a service type", recorder), ERROR_INVALID_PARAMETER);
  DNS_SERVICE_BROWSE_REQUEST request{};
  // Neither version 1 nor 2. Name, callback and cancel record are all given, so the version alone
  // is the reason for the refusal.
  request.Version = 3;
  request.QueryName = kQuery.c_str();
  request.pBrowseCallbackV2 = &RecordBrowseV2;
  DNS_SERVICE_CANCEL cancel{};
  EXPECT_EQ(Double().browse(&request, &cancel), ERROR_INVALID_PARAMETER);
  // A start call that fails reports through its return value alone and must not run the callback
  // as well.
  EXPECT_EQ(recorder.Count(), 0u);
}

}  // namespace
