// A dnsapi.dll for tests under Wine, whose own dnsapi.dll lacks the DNS-SD functions: the
// functions a Windows 10 desktop program finds there, with the structures, ownership and
// threads Microsoft documents for them, answered through dns_bridge.py by the avahi-daemon of
// the simulated host the program runs on. README.md beside this file tells how a test uses it
// and what it models.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <windns.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge_link.h"
#include "bridge_protocol.h"
#include "double_support.h"

namespace zelko::dns_double {

namespace {

// How long a start call waits for the first completion (ZELKO_DNS_DOUBLE_EARLY).
constexpr DWORD kEarlyWaitMs = 10000;
// How long a cancel waits for a completion that is running (a longer wait means the program
// cancels while holding what its own callback waits for).
constexpr DWORD kCancelWaitMs = 10000;
// A host lookup of a .local name (avahi-resolve gives up after 5 s).
constexpr DWORD kHostQueryTimeoutMs = 10000;
constexpr std::size_t kMaxAddressRecords = 32;
constexpr std::size_t kMaxTombstones = 4096;
constexpr std::size_t kMaxRecordsFreedAtOnce = 4096;

DWORD WINAPI ThreadMain(LPVOID parameter) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
  (*body)();
  return 0;
}

// A thread of the double's own: where every completion runs.
bool StartThread(std::function<void()> body) {
  auto* heap = new std::function<void()>(std::move(body));
  HANDLE thread = ::CreateThread(nullptr, 0, &ThreadMain, heap, 0, nullptr);
  if (thread == nullptr) {
    delete heap;
    return false;
  }
  ::CloseHandle(thread);
  return true;
}

// Runs body on a thread of the double once the caller has called Release (just before it
// returns to the program).
class AfterReturn {
 public:
  explicit AfterReturn(std::function<void()> body)
      : returned_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    HANDLE returned = returned_;
    StartThread([returned, body = std::move(body)] {
      ::WaitForSingleObject(returned, INFINITE);
      ::CloseHandle(returned);
      body();
    });
  }
  ~AfterReturn() { ::SetEvent(returned_); }
  AfterReturn(const AfterReturn&) = delete;
  AfterReturn& operator=(const AfterReturn&) = delete;

 private:
  HANDLE returned_;
};

std::wstring FullName(const std::string& label, const std::string& type,
                      const std::string& domain) {
  return Utf8ToWide(label + "." + type + "." + domain);
}

std::wstring Lowered(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(::towlower(c));
  return text;
}

bool EndsWithLocal(const std::string& name) {
  constexpr std::string_view kSuffix = ".local";
  if (name.size() <= kSuffix.size()) return false;
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    const char c = name[name.size() - kSuffix.size() + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kSuffix[i]) return false;
  }
  return true;
}

enum class Kind { kBrowse, kResolve, kRegister };

const char* StartName(Kind kind) {
  switch (kind) {
    case Kind::kBrowse:
      return "DnsServiceBrowse";
    case Kind::kResolve:
      return "DnsServiceResolve";
    case Kind::kRegister:
      return "DnsServiceRegister";
  }
  return "?";
}

enum class State {
  kActive,
  kCancelled,
  kFinished,  // had its last completion (or was withdrawn): nothing more comes
};

struct Request {
  Kind kind = Kind::kBrowse;
  std::uint64_t serial = 0;
  PVOID cookie = nullptr;  // what the start call wrote into the DNS_SERVICE_CANCEL
  DNS_SERVICE_CANCEL* record = nullptr;
  Settings settings;
  PVOID context = nullptr;
  ULONG browse_version = 0;
  PDNS_SERVICE_BROWSE_CALLBACK browse_v1 = nullptr;
  PDNS_QUERY_COMPLETION_ROUTINE browse_v2 = nullptr;
  PDNS_SERVICE_RESOLVE_COMPLETE resolve_done = nullptr;
  PDNS_SERVICE_REGISTER_COMPLETE register_done = nullptr;
  InstanceName name;      // browse: type and domain; the others: the instance too
  InstanceData instance;  // register: the program's instance as it was passed
  std::unique_ptr<BridgeLink> link;

  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  State state = State::kActive;
  std::vector<DWORD> delivering;  // threads inside one of this request's callbacks
  bool completed = false;         // resolve or register: its completion has run
  bool record_damage_reported = false;
  std::optional<BridgeEvent> last_answer;  // browse: the last one delivered; resolve: its own
  std::optional<std::string> established;  // register: the label the bridge confirmed
  // Set by DnsServiceDeRegister: the completion of the withdrawal.
  PDNS_SERVICE_REGISTER_COMPLETE withdraw_done = nullptr;
  PVOID withdraw_context = nullptr;
  // Signalled once the first completion has run (ZELKO_DNS_DOUBLE_EARLY).
  HANDLE first_completion = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

  Request() = default;
  ~Request() { ::CloseHandle(first_completion); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
};
using RequestPtr = std::shared_ptr<Request>;

unsigned long long Serial(const Request& request) {
  return static_cast<unsigned long long>(request.serial);
}

// What the log calls a request: its kind, number and name (no TXT: it may hold a PIN proof).
std::string Describe(const Request& request) {
  std::string name = request.name.label.empty() ? std::string() : request.name.label + ".";
  name += request.name.type;
  name.push_back('.');
  name += request.name.domain;
  char text[384];
  std::snprintf(text, sizeof(text), "%s %llu (%s)", StartName(request.kind), Serial(request),
                name.c_str());
  return text;
}

struct Registry {
  SRWLOCK lock = SRWLOCK_INIT;
  std::map<const DNS_SERVICE_CANCEL*, RequestPtr> live;
  std::unordered_map<PVOID, RequestPtr> by_cookie;
  std::map<const DNS_SERVICE_CANCEL*, PVOID> cancelled;  // record -> cookie, for ERROR_CANCELLED
  std::map<std::wstring, RequestPtr> registrations;      // by lower-case instance name
  std::uint64_t next_serial = 0;
  std::uint64_t cancels = 0;
};
// Read at the end of the process without the lock, which a thread killed by the exit may hold.
std::atomic<long> g_live_requests{0};
// Never destroyed: completions may run while the process exits.
Registry& TheRegistry() {
  static Registry* const registry = new Registry();
  return *registry;
}

// "Must remain valid until the query is canceled": a completion first looks whether the
// program's record still holds what the start call wrote.
void CheckRecord(Request& request) {
  if (request.record == nullptr || request.settings.order == Order::kCancelRace) return;
  {
    Lock lock(request.lock);
    if (request.state != State::kActive || request.record_damage_reported) return;
  }
  MEMORY_BASIC_INFORMATION memory{};
  const bool readable = ::VirtualQuery(request.record, &memory, sizeof(memory)) == sizeof(memory) &&
                        memory.State == MEM_COMMIT &&
                        (memory.Protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0;
  const PVOID now = readable ? *static_cast<volatile PVOID*>(&request.record->reserved) : nullptr;
  if (now == request.cookie) return;
  {
    Lock lock(request.lock);
    request.record_damage_reported = true;
  }
  Violation(
      "%s request %llu: its DNS_SERVICE_CANCEL at %p no longer holds what the call wrote into "
      "it (freed or reused before the request was cancelled)",
      StartName(request.kind), static_cast<unsigned long long>(request.serial),
      static_cast<void*>(request.record));
}

// Runs one completion on the calling thread (one of the double's), unless the request was
// cancelled or has had its last completion; forced completions (a cancelled browse's last
// callback, the completions that race a cancel) run regardless.
// The note goes to the log just before the call.
bool Deliver(Request& request, bool forced, const std::function<void()>& call,
             const std::string& note) {
  {
    Lock lock(request.lock);
    if (!forced && request.state != State::kActive) return false;
    request.delivering.push_back(::GetCurrentThreadId());
  }
  Note("%s: %s", Describe(request).c_str(), note.c_str());
  if (!forced) CheckRecord(request);
  call();
  ::SetEvent(request.first_completion);
  {
    Lock lock(request.lock);
    for (auto it = request.delivering.begin(); it != request.delivering.end(); ++it) {
      if (*it == ::GetCurrentThreadId()) {
        request.delivering.erase(it);
        break;
      }
    }
    ::WakeAllConditionVariable(&request.changed);
  }
  return true;
}

// Waits until no other thread runs one of the request's completions; false after kCancelWaitMs.
bool WaitForDeliveries(Request& request) {
  const DWORD self = ::GetCurrentThreadId();
  const ULONGLONG deadline = ::GetTickCount64() + kCancelWaitMs;
  Lock lock(request.lock);
  for (;;) {
    bool others = false;
    for (const DWORD thread : request.delivering) others = others || thread != self;
    if (!others) return true;
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return false;
    ::SleepConditionVariableSRW(&request.changed, &request.lock, static_cast<DWORD>(deadline - now),
                                0);
  }
}

void DiscardRecords(DNS_RECORDW* records) {
  while (records != nullptr) {
    DNS_RECORDW* next = records->pNext;
    ReleaseBlock(records, BlockKind::kRecordW, "the double");
    records = next;
  }
}

// ---------------------------------------------------------------------------------------------
// Browse

DNS_RECORDW* BrowseRecords(const BridgeEvent& answer, bool full) {
  const std::wstring service = Utf8ToWide(answer.type + "." + answer.domain);
  const std::wstring instance = FullName(answer.instance, answer.type, answer.domain);
  std::vector<DNS_RECORDW*> records{MakePtrRecord(service, instance)};
  if (full) {
    const std::wstring host = Utf8ToWide(answer.host);
    std::vector<std::wstring> txt;
    for (const auto& text : answer.txt) txt.push_back(Utf8ToWide(text));
    records.push_back(MakeSrvRecord(instance, host, answer.port));
    records.push_back(MakeTxtRecord(instance, txt));
    records.push_back(MakeARecordW(host, answer.ipv4));
  }
  bool whole = true;
  for (DNS_RECORDW* record : records) whole = whole && record != nullptr;
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    if (records[i] != nullptr) records[i]->pNext = records[i + 1];
  }
  if (whole) return records.front();
  for (DNS_RECORDW* record : records) {
    if (record != nullptr) ReleaseBlock(record, BlockKind::kRecordW, "the double");
  }
  return nullptr;
}

// One browse callback. The records become the program's (DnsFree, DnsFreeRecordList); the
// DNS_QUERY_RESULT of the version 2 form is the double's and valid only during the call.
void CallBrowse(Request& request, bool forced, DNS_STATUS status, DNS_RECORDW* records,
                const std::string& note) {
  bool delivered = false;
  if (request.browse_version == DNS_QUERY_REQUEST_VERSION2) {
    auto* result = static_cast<DNS_QUERY_RESULT*>(
        ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(DNS_QUERY_RESULT)));
    if (result == nullptr) {
      DiscardRecords(records);
      return;
    }
    result->Version = DNS_QUERY_RESULTS_VERSION1;
    result->QueryStatus = status;
    result->QueryOptions = 0;
    result->pQueryRecords = records;
    delivered = Deliver(
        request, forced, [&] { request.browse_v2(request.context, result); }, note);
    std::memset(result, 0xDD, sizeof(*result));
    ::HeapFree(::GetProcessHeap(), 0, result);
  } else {
    delivered = Deliver(
        request, forced,
        [&] { request.browse_v1(static_cast<DWORD>(status), request.context, records); }, note);
  }
  if (!delivered) DiscardRecords(records);
}

void DeliverBrowseAnswer(Request& request, const BridgeEvent& answer, bool full, bool forced) {
  DNS_RECORDW* records = BrowseRecords(answer, full);
  if (records == nullptr) return;
  {
    Lock lock(request.lock);
    request.last_answer = answer;
  }
  CallBrowse(request, forced, ERROR_SUCCESS, records,
             std::string(full ? "a PTR+SRV+TXT+A" : "a PTR") + " answer for " + answer.instance +
                 (forced ? ", racing a cancel" : ""));
}

void RunBrowse(const RequestPtr& request) {
  const bool all_at_once = request->settings.order == Order::kAllAtOnce;
  std::string line;
  for (;;) {
    const BridgeLink::Read read = request->link->ReadLine(line, INFINITE);
    if (read == BridgeLink::Read::kStopped) break;
    if (read != BridgeLink::Read::kLine) {
      Note("browse %llu: the bridge closed the connection",
           static_cast<unsigned long long>(request->serial));
      break;
    }
    const std::optional<BridgeEvent> event = ParseBridgeLine(line);
    if (!event) {
      Note("browse %llu: a line from the bridge broke the protocol; skipped",
           static_cast<unsigned long long>(request->serial));
      continue;
    }
    // With nothing cached, Windows answers a browse with the PTR record alone; the rest comes
    // from a resolve. All at once, the answer waits for the instance's resolution.
    const bool wanted = all_at_once ? event->kind == BridgeEvent::Kind::kResolved
                                    : event->kind == BridgeEvent::Kind::kAdd;
    if (!wanted) continue;
    if (request->settings.concurrent) {
      StartThread([request, answer = *event, all_at_once] {
        DeliverBrowseAnswer(*request, answer, all_at_once, false);
      });
    } else {
      DeliverBrowseAnswer(*request, *event, all_at_once, false);
    }
  }
}

void FinalBrowseCallback(Request& request) {
  CallBrowse(request, true, ERROR_CANCELLED, nullptr, "the last callback, ERROR_CANCELLED");
}

// ---------------------------------------------------------------------------------------------
// Resolve

void DeliverResolve(Request& request, bool forced, DWORD status, const BridgeEvent* answer) {
  PDNS_SERVICE_INSTANCE instance = nullptr;
  if (answer != nullptr) {
    InstanceData data;
    data.name = FullName(answer->instance, answer->type, answer->domain);
    data.host = Utf8ToWide(answer->host);
    data.ipv4 = answer->ipv4;
    data.port = answer->port;
    for (const auto& text : answer->txt) {
      const std::size_t equals = text.find('=');
      data.keys.push_back(Utf8ToWide(text.substr(0, equals)));
      data.values.push_back(
          Utf8ToWide(equals == std::string::npos ? std::string() : text.substr(equals + 1)));
    }
    instance = MakeInstance(data);
    if (instance == nullptr) status = ERROR_OUTOFMEMORY;
  }
  {
    Lock lock(request.lock);
    if (request.completed) {
      if (instance != nullptr) ReleaseBlock(instance, BlockKind::kInstance, "the double");
      return;
    }
    request.completed = true;
  }
  const bool delivered = Deliver(
      request, forced, [&] { request.resolve_done(status, request.context, instance); },
      "completion with status " + std::to_string(status) + (forced ? ", racing a cancel" : ""));
  if (!delivered && instance != nullptr) {
    ReleaseBlock(instance, BlockKind::kInstance, "the double");
  }
  Lock lock(request.lock);
  if (request.state == State::kActive) request.state = State::kFinished;
}

void RunResolve(const RequestPtr& request) {
  const ULONGLONG deadline = ::GetTickCount64() + request->settings.resolve_timeout_ms;
  std::string line;
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    const BridgeLink::Read read = request->link->ReadLine(line, left);
    if (read == BridgeLink::Read::kStopped) break;
    if (read == BridgeLink::Read::kTimedOut) {
      DeliverResolve(*request, false, ERROR_TIMEOUT, nullptr);
      break;
    }
    if (read == BridgeLink::Read::kClosed) {
      DeliverResolve(*request, false, DNS_ERROR_RCODE_SERVER_FAILURE, nullptr);
      break;
    }
    const std::optional<BridgeEvent> event = ParseBridgeLine(line);
    if (!event || event->kind != BridgeEvent::Kind::kResolved ||
        Lowered(Utf8ToWide(event->instance)) != Lowered(Utf8ToWide(request->name.label))) {
      continue;
    }
    {
      Lock lock(request->lock);
      request->last_answer = event;
    }
    DeliverResolve(*request, false, ERROR_SUCCESS, &*event);
    break;
  }
  request->link->Stop();
}

// ---------------------------------------------------------------------------------------------
// Register

void ForgetRegistration(const RequestPtr& request) {
  Registry& registry = TheRegistry();
  Lock lock(registry.lock);
  const auto found = registry.registrations.find(Lowered(*request->instance.name));
  if (found != registry.registrations.end() && found->second == request) {
    registry.registrations.erase(found);
  }
}

// The registration's completion: ERROR_SUCCESS with the instance as registered, or a failure
// without one.
void DeliverRegistered(Request& request, bool forced, DWORD status) {
  {
    Lock lock(request.lock);
    if (request.completed) return;
    request.completed = true;
  }
  PDNS_SERVICE_INSTANCE instance = nullptr;
  if (status == ERROR_SUCCESS) {
    InstanceData data = request.instance;
    std::optional<std::string> established;
    {
      Lock lock(request.lock);
      established = request.established;
    }
    if (established) data.name = FullName(*established, request.name.type, request.name.domain);
    instance = MakeInstance(data);
  }
  const bool delivered = Deliver(
      request, forced, [&] { request.register_done(status, request.context, instance); },
      "completion with status " + std::to_string(status) + (forced ? ", racing a cancel" : ""));
  if (!delivered && instance != nullptr) {
    ReleaseBlock(instance, BlockKind::kInstance, "the double");
  }
  if (status != ERROR_SUCCESS) {
    Lock lock(request.lock);
    if (request.state == State::kActive) request.state = State::kFinished;
  }
}

void DeliverWithdrawn(Request& request) {
  PDNS_SERVICE_REGISTER_COMPLETE done = nullptr;
  PVOID context = nullptr;
  {
    Lock lock(request.lock);
    done = request.withdraw_done;
    context = request.withdraw_context;
    request.withdraw_done = nullptr;
  }
  if (done == nullptr) return;
  // "with a copy of the DNS_SERVICE_INSTANCE structure that was passed to DnsServiceRegister"
  PDNS_SERVICE_INSTANCE instance = MakeInstance(request.instance);
  Deliver(
      request, true, [&] { done(ERROR_SUCCESS, context, instance); },
      "withdrawn: the completion of DnsServiceDeRegister");
}

void RunRegister(const RequestPtr& request) {
  std::string line;
  for (;;) {
    const BridgeLink::Read read = request->link->ReadLine(line, INFINITE);
    if (read == BridgeLink::Read::kStopped) {
      // Cancelled: a withdrawal under way still completes (the announcement is gone).
      DeliverWithdrawn(*request);
      break;
    }
    if (read != BridgeLink::Read::kLine) {
      // The bridge went away: a registration still waiting fails; a withdrawal is done.
      DeliverRegistered(*request, false, DNS_ERROR_RCODE_SERVER_FAILURE);
      DeliverWithdrawn(*request);
      ForgetRegistration(request);
      break;
    }
    const std::optional<BridgeEvent> event = ParseBridgeLine(line);
    if (!event) continue;
    if (event->kind == BridgeEvent::Kind::kRegistered) {
      {
        Lock lock(request->lock);
        request->established = event->instance;
      }
      DeliverRegistered(*request, false, ERROR_SUCCESS);
    } else if (event->kind == BridgeEvent::Kind::kFailed) {
      DeliverRegistered(*request, false, event->status);
      ForgetRegistration(request);
    } else if (event->kind == BridgeEvent::Kind::kWithdrawn) {
      DeliverWithdrawn(*request);
      break;
    }
  }
  request->link->Stop();
}

// ---------------------------------------------------------------------------------------------
// Starting and cancelling

RequestPtr NewRequest(Kind kind, DNS_SERVICE_CANCEL* record, PVOID context) {
  auto request = std::make_shared<Request>();
  request->kind = kind;
  request->record = record;
  request->context = context;
  request->settings = ReadSettings();
  Registry& registry = TheRegistry();
  Lock lock(registry.lock);
  request->serial = ++registry.next_serial;
  // A tag, never an address: a cancel finds the request by its record, and a copied record
  // shows as one by this value.
  const std::uintptr_t tag = 0x7A00000000000000ULL | (request->serial << 4) | 0xDULL;
  request->cookie = reinterpret_cast<PVOID>(tag);  // NOLINT(performance-no-int-to-ptr)
  return request;
}

// verb and its fields, each percent-encoded.
std::string RequestLine(const char* verb, const std::vector<std::string>& fields) {
  std::string line = verb;
  for (const auto& field : fields) {
    line.push_back(' ');
    line += EncodeField(field);
  }
  return line;
}

DNS_STATUS ConnectAndSend(Request& request, const std::string& line) {
  if (!request.settings.port) {
    Note("%s: ZELKO_DNS_DOUBLE_PORT is not set: no bridge to ask", StartName(request.kind));
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  request.link = BridgeLink::Connect(*request.settings.port);
  if (!request.link || !request.link->SendLine(line)) {
    Note("%s: no bridge on 127.0.0.1:%u", StartName(request.kind),
         static_cast<unsigned>(*request.settings.port));
    request.link.reset();
    return DNS_ERROR_RCODE_SERVER_FAILURE;
  }
  return ERROR_SUCCESS;
}

// Fills the program's record and makes the request findable; from here on completions may
// come, even before the start call has returned (as on Windows).
void Publish(const RequestPtr& request) {
  if (request->record != nullptr) request->record->reserved = request->cookie;
  Registry& registry = TheRegistry();
  std::optional<std::uint64_t> displaced;
  {
    Lock lock(registry.lock);
    registry.by_cookie[request->cookie] = request;
    if (request->record != nullptr) {
      const auto found = registry.live.find(request->record);
      if (found != registry.live.end()) {
        // A record may serve again once its request has had its last completion; one still
        // running can no longer be cancelled.
        Lock request_lock(found->second->lock);
        if (found->second->state == State::kActive) displaced = found->second->serial;
        registry.by_cookie.erase(found->second->cookie);
      }
      registry.live[request->record] = request;
      registry.cancelled.erase(request->record);
      g_live_requests = static_cast<long>(registry.live.size());
    }
  }
  Note("%s: started", Describe(*request).c_str());
  if (displaced) {
    Violation(
        "%s: its DNS_SERVICE_CANCEL at %p still belongs to request %llu, which can no "
        "longer be cancelled",
        StartName(request->kind), static_cast<void*>(request->record),
        static_cast<unsigned long long>(*displaced));
  }
}

// Starts the request's thread; with ZELKO_DNS_DOUBLE_EARLY, returns once its first completion
// has run.
void Run(const RequestPtr& request, void (*body)(const RequestPtr&)) {
  StartThread([request, body] { body(request); });
  if (request->settings.early &&
      ::WaitForSingleObject(request->first_completion, kEarlyWaitMs) != WAIT_OBJECT_0) {
    Note(
        "%s request %llu: its first completion has not run within %lu ms (none came, or the "
        "program holds across the call what its callback waits for; Windows would simply "
        "complete later)",
        StartName(request->kind), static_cast<unsigned long long>(request->serial), kEarlyWaitMs);
  }
}

// What a completion racing a cancel delivers: a browse's last answer again, a registration's
// success, a resolve's answer (or ERROR_CANCELLED when it has none yet).
void RacingCompletion(Request& request) {
  std::optional<BridgeEvent> last;
  bool completed = false;
  {
    Lock lock(request.lock);
    last = request.last_answer;
    completed = request.completed;
  }
  switch (request.kind) {
    case Kind::kBrowse:
      if (last) {
        const bool full = last->kind == BridgeEvent::Kind::kResolved;
        DeliverBrowseAnswer(request, *last, full, true);
      }
      if (request.settings.final_browse_callback) FinalBrowseCallback(request);
      break;
    case Kind::kResolve:
      if (!completed) {
        DeliverResolve(request, true, last ? ERROR_SUCCESS : ERROR_CANCELLED,
                       last ? &*last : nullptr);
      }
      break;
    case Kind::kRegister:
      DeliverRegistered(request, true, ERROR_SUCCESS);
      break;
  }
}

DNS_STATUS Cancel(PDNS_SERVICE_CANCEL record, Kind kind, const char* function) {
  if (record == nullptr) {
    Note("%s(NULL)", function);
    return ERROR_INVALID_PARAMETER;
  }
  RequestPtr request;
  Registry& registry = TheRegistry();
  const PVOID held = record->reserved;
  {
    Lock lock(registry.lock);
    const auto found = registry.live.find(record);
    if (found == registry.live.end()) {
      const auto tombstone = registry.cancelled.find(record);
      if (tombstone != registry.cancelled.end() && tombstone->second == held) {
        return ERROR_CANCELLED;
      }
    } else if (found->second->kind == kind && found->second->cookie == held) {
      request = found->second;
      registry.live.erase(found);
      g_live_requests = static_cast<long>(registry.live.size());
      registry.by_cookie.erase(request->cookie);
      if (registry.cancelled.size() >= kMaxTombstones) registry.cancelled.clear();
      registry.cancelled[record] = held;
    }
  }
  if (!request) {
    // Why it is unknown, for the log: a copy of a live record, a record of another kind, or a
    // record that the program changed.
    RequestPtr copied;
    RequestPtr other;
    {
      Lock lock(registry.lock);
      const auto by_cookie = registry.by_cookie.find(held);
      if (by_cookie != registry.by_cookie.end()) copied = by_cookie->second;
      const auto by_record = registry.live.find(record);
      if (by_record != registry.live.end()) other = by_record->second;
    }
    if (copied && copied->record != record) {
      Violation(
          "%s(%p): a copy of the DNS_SERVICE_CANCEL that %s filled at %p (request %llu); "
          "the cancel must be given the record itself",
          function, static_cast<void*>(record), StartName(copied->kind),
          static_cast<void*>(copied->record), static_cast<unsigned long long>(copied->serial));
    } else if (other && other->kind != kind) {
      Violation("%s(%p): the record belongs to %s request %llu", function,
                static_cast<void*>(record), StartName(other->kind),
                static_cast<unsigned long long>(other->serial));
    } else if (other) {
      Violation("%s(%p): the record no longer holds what %s wrote into it", function,
                static_cast<void*>(record), StartName(other->kind));
    } else {
      Note("%s(%p): no request has this record", function, static_cast<void*>(record));
    }
    return ERROR_INVALID_PARAMETER;
  }

  State before = State::kActive;
  {
    Lock lock(request->lock);
    before = request->state;
    request->state = State::kCancelled;
  }
  Note("%s: cancelled by %s", Describe(*request).c_str(), function);
  if (kind == Kind::kRegister) ForgetRegistration(request);
  // No more answers from the bridge; for a registration, avahi-publish ends.
  if (request->link) request->link->Stop();
  if (before == State::kFinished) return ERROR_SUCCESS;

  if (request->settings.order != Order::kCancelRace) {
    if (!WaitForDeliveries(*request)) {
      Violation(
          "%s: a completion of request %llu still runs after %lu ms; does the program "
          "cancel while holding what its callback waits for?",
          function, static_cast<unsigned long long>(request->serial), kCancelWaitMs);
    }
    if (kind == Kind::kBrowse && request->settings.final_browse_callback) {
      // "Canceling the query causes one further invocation of the browse callback, with status
      // ERROR_CANCELLED." On a thread of the double, once the cancel has returned.
      AfterReturn final_callback([request] { FinalBrowseCallback(*request); });
      return ERROR_SUCCESS;
    }
    return ERROR_SUCCESS;
  }

  bool after = request->settings.race == RaceSide::kAfter;
  if (request->settings.race == RaceSide::kAlternate) {
    Lock lock(registry.lock);
    after = registry.cancels++ % 2 == 0;
  }
  if (after) {
    // The completion was already on its way: it runs while the cancel waits for it.
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    StartThread([request, done] {
      RacingCompletion(*request);
      ::SetEvent(done);
    });
    if (::WaitForSingleObject(done, kCancelWaitMs) != WAIT_OBJECT_0) {
      Violation(
          "%s: the completion racing the cancel of request %llu still runs after %lu ms; "
          "does the program cancel while holding what its callback waits for?",
          function, static_cast<unsigned long long>(request->serial), kCancelWaitMs);
      return ERROR_SUCCESS;  // the event is left to the completion that still runs
    }
    ::CloseHandle(done);
    return ERROR_SUCCESS;
  }
  // The completion comes after the cancel has returned, as one queued just before it would.
  AfterReturn racing([request] { RacingCompletion(*request); });
  return ERROR_SUCCESS;
}

std::optional<std::wstring> CopyName(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  const std::size_t length = ::wcsnlen(text, kMaxNameBytes + 2);
  if (length > kMaxNameBytes + 1) return std::nullopt;
  return std::wstring(text, length);
}

// TXT strings of a registration: key=value (or the key alone), each a DNS character-string.
std::optional<std::vector<std::string>> TxtOf(const InstanceData& instance) {
  std::vector<std::string> txt;
  if (instance.keys.size() > kMaxTxtStrings) return std::nullopt;
  for (std::size_t i = 0; i < instance.keys.size(); ++i) {
    if (!instance.keys[i] || instance.keys[i]->empty()) return std::nullopt;
    std::string text = WideToUtf8(*instance.keys[i]);
    if (instance.values[i]) {
      text.push_back('=');
      text += WideToUtf8(*instance.values[i]);
    }
    if (text.size() > kMaxTxtStringBytes || !IsCleanUtf8(text)) return std::nullopt;
    txt.push_back(std::move(text));
  }
  return txt;
}

// ---------------------------------------------------------------------------------------------
// Host queries

// The addresses of name; a Windows status.
DNS_STATUS QueryIPv4(std::string name, WORD type, std::vector<IP4_ADDRESS>& addresses) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > kMaxNameBytes) return DNS_ERROR_RCODE_NAME_ERROR;
  if (const auto literal = ParseIPv4(name)) {
    if (type != DNS_TYPE_A) return DNS_INFO_NO_RECORDS;
    addresses.push_back(*literal);
    return ERROR_SUCCESS;
  }
  // IPv4 only, as on the simulated hosts (avahi-daemon runs with use-ipv6=no).
  if (type != DNS_TYPE_A) return DNS_INFO_NO_RECORDS;
  if (!EndsWithLocal(name) || !IsCleanUtf8(name)) return DNS_ERROR_RCODE_NAME_ERROR;
  const Settings settings = ReadSettings();
  if (!settings.port) {
    Note("DnsQuery: ZELKO_DNS_DOUBLE_PORT is not set: no bridge to ask");
    return DNS_ERROR_RCODE_SERVER_FAILURE;
  }
  auto link = BridgeLink::Connect(*settings.port);
  if (!link || !link->SendLine(RequestLine("QUERY_A", {name}))) {
    return DNS_ERROR_RCODE_SERVER_FAILURE;
  }
  const ULONGLONG deadline = ::GetTickCount64() + kHostQueryTimeoutMs;
  std::string line;
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    const BridgeLink::Read read = link->ReadLine(line, left);
    if (read == BridgeLink::Read::kTimedOut) return ERROR_TIMEOUT;
    if (read != BridgeLink::Read::kLine) return DNS_ERROR_RCODE_SERVER_FAILURE;
    const std::optional<BridgeEvent> event = ParseBridgeLine(line);
    if (!event) continue;
    if (event->kind == BridgeEvent::Kind::kAddress && addresses.size() < kMaxAddressRecords) {
      addresses.push_back(event->ipv4);
    } else if (event->kind == BridgeEvent::Kind::kFailed) {
      return addresses.empty() ? static_cast<DNS_STATUS>(event->status) : ERROR_SUCCESS;
    } else if (event->kind == BridgeEvent::Kind::kEnd) {
      return addresses.empty() ? DNS_ERROR_RCODE_NAME_ERROR : ERROR_SUCCESS;
    }
  }
}

template <class Record, class Make>
DNS_STATUS BuildList(const std::vector<IP4_ADDRESS>& addresses, Record** out, Make make) {
  Record* head = nullptr;
  Record** tail = &head;
  for (const IP4_ADDRESS address : addresses) {
    Record* record = make(address);
    if (record == nullptr) break;
    *tail = record;
    tail = &record->pNext;
  }
  *out = head;
  return head != nullptr ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

DNS_STATUS QueryNarrow(PCSTR name, WORD type, PDNS_RECORDA* results, DNS_CHARSET charset) {
  if (results == nullptr) return ERROR_INVALID_PARAMETER;
  *results = nullptr;
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string owner(name, ::strnlen(name, kMaxNameBytes + 2));
  std::vector<IP4_ADDRESS> addresses;
  const DNS_STATUS status = QueryIPv4(owner, type, addresses);
  if (status != ERROR_SUCCESS) return status;
  return BuildList(addresses, results,
                   [&](IP4_ADDRESS address) { return MakeARecordA(owner, address, charset); });
}

// DnsQueryConfig's undocumented server lists, in the numbering Wine's iphlpapi asks with.
constexpr DWORD kConfigDnsServersUnspec = 4144;
constexpr DWORD kConfigDnsServersIpv6 = 4146;
// DNS_ADDR_ARRAY without entries.
struct AddressArrayHeader {
  DWORD max_count;
  DWORD addr_count;
  DWORD tag;
  WORD family;
  WORD word_reserved;
  DWORD flags;
  DWORD match_flag;
  DWORD reserved1;
  DWORD reserved2;
};
static_assert(sizeof(AddressArrayHeader) == 32, "DNS_ADDR_ARRAY's fixed part");

}  // namespace

}  // namespace zelko::dns_double

using namespace zelko::dns_double;  // NOLINT: the exported functions below are the API

extern "C" {

PDNS_SERVICE_INSTANCE WINAPI DnsServiceConstructInstance(PCWSTR pServiceName, PCWSTR pHostName,
                                                         PIP4_ADDRESS pIp4, PIP6_ADDRESS pIp6,
                                                         WORD wPort, WORD wPriority, WORD wWeight,
                                                         DWORD dwPropertiesCount, PCWSTR* keys,
                                                         PCWSTR* values) {
  if (dwPropertiesCount > kMaxCopiedProperties ||
      (dwPropertiesCount > 0 && (keys == nullptr || values == nullptr))) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DNS_SERVICE_INSTANCE given{};
  given.pszInstanceName = const_cast<PWSTR>(pServiceName);
  given.pszHostName = const_cast<PWSTR>(pHostName);
  given.ip4Address = pIp4;
  given.ip6Address = pIp6;
  given.wPort = wPort;
  given.wPriority = wPriority;
  given.wWeight = wWeight;
  given.dwPropertyCount = dwPropertiesCount;
  given.keys = const_cast<PWSTR*>(keys);
  given.values = const_cast<PWSTR*>(values);
  // "The dwInterfaceIndex field of the returned structure is set to 0."
  given.dwInterfaceIndex = 0;
  return MakeInstance(CopyInstance(given));
}

PDNS_SERVICE_INSTANCE WINAPI DnsServiceCopyInstance(PDNS_SERVICE_INSTANCE pOrig) {
  if (pOrig == nullptr || pOrig->dwPropertyCount > kMaxCopiedProperties) return nullptr;
  return MakeInstance(CopyInstance(*pOrig));
}

VOID WINAPI DnsServiceFreeInstance(PDNS_SERVICE_INSTANCE pInstance) {
  if (pInstance != nullptr) ReleaseBlock(pInstance, BlockKind::kInstance, "DnsServiceFreeInstance");
}

VOID WINAPI DnsFree(PVOID pData, DNS_FREE_TYPE FreeType) {
  if (pData == nullptr) return;
  const std::optional<BlockKind> kind = KindOfBlock(pData);
  if (FreeType == DnsFreeRecordList) {
    if (kind != BlockKind::kRecordW && kind != BlockKind::kRecordA) {
      Violation("DnsFree(%p, DnsFreeRecordList): %s", pData,
                kind ? "a DNS_SERVICE_INSTANCE (DnsServiceFreeInstance frees those)"
                     : "not a record list the double handed out, or freed already");
      return;
    }
    PVOID record = pData;
    for (std::size_t freed = 0; record != nullptr && freed < kMaxRecordsFreedAtOnce; ++freed) {
      PVOID next = *kind == BlockKind::kRecordW
                       ? static_cast<PVOID>(static_cast<DNS_RECORDW*>(record)->pNext)
                       : static_cast<PVOID>(static_cast<DNS_RECORDA*>(record)->pNext);
      if (!ReleaseBlock(record, *kind, "DnsFree")) break;
      record = next;
    }
    return;
  }
  if (FreeType == DnsFreeFlat) {
    if (kind == BlockKind::kRecordW || kind == BlockKind::kRecordA) {
      const PVOID next = *kind == BlockKind::kRecordW
                             ? static_cast<PVOID>(static_cast<DNS_RECORDW*>(pData)->pNext)
                             : static_cast<PVOID>(static_cast<DNS_RECORDA*>(pData)->pNext);
      if (next != nullptr) {
        Violation("DnsFree(%p, DnsFreeFlat) on a record list: the records after the first leak",
                  pData);
      }
      ReleaseBlock(pData, *kind, "DnsFree");
      return;
    }
    Violation("DnsFree(%p, DnsFreeFlat): %s", pData,
              kind ? "a DNS_SERVICE_INSTANCE (DnsServiceFreeInstance frees those)"
                   : "not a block the double handed out, or freed already");
    return;
  }
  Violation("DnsFree(%p, %d): the double hands out nothing of that form", pData,
            static_cast<int>(FreeType));
}

#undef DnsRecordListFree
VOID WINAPI DnsRecordListFree(PDNS_RECORD pRecordList, DNS_FREE_TYPE /*FreeType*/) {
  DnsFree(pRecordList, DnsFreeRecordList);
}

DWORD WINAPI DnsServiceRegister(PDNS_SERVICE_REGISTER_REQUEST pRequest,
                                PDNS_SERVICE_CANCEL pCancel) {
  if (pRequest == nullptr || pRequest->Version != DNS_QUERY_REQUEST_VERSION1 ||
      pRequest->pServiceInstance == nullptr || pRequest->pRegisterCompletionCallback == nullptr ||
      pRequest->pServiceInstance->dwPropertyCount > kMaxTxtStrings ||
      (pRequest->pServiceInstance->dwPropertyCount > 0 &&
       (pRequest->pServiceInstance->keys == nullptr ||
        pRequest->pServiceInstance->values == nullptr))) {
    return ERROR_INVALID_PARAMETER;
  }
  // Copied now: the program may free its instance as soon as the call returns.
  InstanceData instance = CopyInstance(*pRequest->pServiceInstance);
  const auto name = CopyName(pRequest->pServiceInstance->pszInstanceName);
  const auto host = CopyName(pRequest->pServiceInstance->pszHostName);
  const auto split = name ? SplitInstanceName(WideToUtf8(*name)) : std::nullopt;
  const auto txt = TxtOf(instance);
  if (!split || !host || host->empty() || !txt || instance.port == 0) {
    Note(
        "DnsServiceRegister: an instance the double cannot announce (name, host, port or "
        "properties)");
    return ERROR_INVALID_PARAMETER;
  }
  RequestPtr request = NewRequest(Kind::kRegister, pCancel, pRequest->pQueryContext);
  request->register_done = pRequest->pRegisterCompletionCallback;
  request->name = *split;
  request->instance = std::move(instance);
  std::vector<std::string> fields{split->label, split->type, split->domain, WideToUtf8(*host),
                                  std::to_string(request->instance.port)};
  fields.insert(fields.end(), txt->begin(), txt->end());
  const DNS_STATUS status = ConnectAndSend(*request, RequestLine("REGISTER", fields));
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  {
    Registry& registry = TheRegistry();
    Lock lock(registry.lock);
    registry.registrations[Lowered(*request->instance.name)] = request;
  }
  Publish(request);
  Run(request, &RunRegister);
  return static_cast<DWORD>(kDnsRequestPending);
}

DWORD WINAPI DnsServiceDeRegister(PDNS_SERVICE_REGISTER_REQUEST pRequest,
                                  PDNS_SERVICE_CANCEL pCancel) {
  if (pCancel != nullptr) {
    Violation("DnsServiceDeRegister: pCancel must be NULL");
    return ERROR_INVALID_PARAMETER;
  }
  if (pRequest == nullptr || pRequest->Version != DNS_QUERY_REQUEST_VERSION1 ||
      pRequest->pServiceInstance == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto name = CopyName(pRequest->pServiceInstance->pszInstanceName);
  if (!name) return ERROR_INVALID_PARAMETER;
  RequestPtr request;
  {
    Registry& registry = TheRegistry();
    Lock lock(registry.lock);
    const auto found = registry.registrations.find(Lowered(*name));
    if (found != registry.registrations.end()) {
      request = found->second;
      registry.registrations.erase(found);
    }
  }
  if (!request) {
    Note("DnsServiceDeRegister: %s is not registered by this process", WideToUtf8(*name).c_str());
    return ERROR_NOT_FOUND;
  }
  {
    Lock lock(request->lock);
    // The registration's own completion no longer comes; the withdrawal's does.
    if (request->state == State::kActive) request->state = State::kFinished;
    request->withdraw_done = pRequest->pRegisterCompletionCallback;
    request->withdraw_context = pRequest->pQueryContext;
  }
  if (!request->link->SendLine("WITHDRAW")) {
    // The bridge has gone and the service with it; the completion still comes.
    StartThread([request] { DeliverWithdrawn(*request); });
  }
  return static_cast<DWORD>(kDnsRequestPending);
}

DWORD WINAPI DnsServiceRegisterCancel(PDNS_SERVICE_CANCEL pCancelHandle) {
  return static_cast<DWORD>(Cancel(pCancelHandle, Kind::kRegister, "DnsServiceRegisterCancel"));
}

DNS_STATUS WINAPI DnsServiceBrowse(PDNS_SERVICE_BROWSE_REQUEST pRequest,
                                   PDNS_SERVICE_CANCEL pCancel) {
  if (pRequest == nullptr || pCancel == nullptr || pRequest->QueryName == nullptr ||
      (pRequest->Version != DNS_QUERY_REQUEST_VERSION1 &&
       pRequest->Version != DNS_QUERY_REQUEST_VERSION2)) {
    return ERROR_INVALID_PARAMETER;
  }
  const bool version2 = pRequest->Version == DNS_QUERY_REQUEST_VERSION2;
  if (version2 ? pRequest->pBrowseCallbackV2 == nullptr : pRequest->pBrowseCallback == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto query = CopyName(pRequest->QueryName);
  const auto split = query ? SplitServiceType(WideToUtf8(*query)) : std::nullopt;
  if (!split) return ERROR_INVALID_PARAMETER;
  RequestPtr request = NewRequest(Kind::kBrowse, pCancel, pRequest->pQueryContext);
  request->browse_version = pRequest->Version;
  if (version2) {
    request->browse_v2 = pRequest->pBrowseCallbackV2;
  } else {
    request->browse_v1 = pRequest->pBrowseCallback;
  }
  request->name = *split;
  const DNS_STATUS status =
      ConnectAndSend(*request, RequestLine("BROWSE", {split->type, split->domain}));
  if (status != ERROR_SUCCESS) return status;
  Publish(request);
  Run(request, &RunBrowse);
  return kDnsRequestPending;
}

DNS_STATUS WINAPI DnsServiceBrowseCancel(PDNS_SERVICE_CANCEL pCancelHandle) {
  return Cancel(pCancelHandle, Kind::kBrowse, "DnsServiceBrowseCancel");
}

DNS_STATUS WINAPI DnsServiceResolve(PDNS_SERVICE_RESOLVE_REQUEST pRequest,
                                    PDNS_SERVICE_CANCEL pCancel) {
  if (pRequest == nullptr || pCancel == nullptr || pRequest->QueryName == nullptr ||
      pRequest->Version != DNS_QUERY_REQUEST_VERSION1 ||
      pRequest->pResolveCompletionCallback == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto query = CopyName(pRequest->QueryName);
  const auto split = query ? SplitInstanceName(WideToUtf8(*query)) : std::nullopt;
  if (!split) return ERROR_INVALID_PARAMETER;
  RequestPtr request = NewRequest(Kind::kResolve, pCancel, pRequest->pQueryContext);
  request->resolve_done = pRequest->pResolveCompletionCallback;
  request->name = *split;
  if (request->settings.order == Order::kResolveNever) {
    // Pending until cancelled: nothing is asked, nothing ever answers.
    Publish(request);
    return kDnsRequestPending;
  }
  const DNS_STATUS status =
      ConnectAndSend(*request, RequestLine("RESOLVE", {split->label, split->type, split->domain}));
  if (status != ERROR_SUCCESS) return status;
  Publish(request);
  Run(request, &RunResolve);
  return kDnsRequestPending;
}

DNS_STATUS WINAPI DnsServiceResolveCancel(PDNS_SERVICE_CANCEL pCancelHandle) {
  return Cancel(pCancelHandle, Kind::kResolve, "DnsServiceResolveCancel");
}

DNS_STATUS WINAPI DnsQuery_UTF8(PCSTR pszName, WORD wType, DWORD /*Options*/,
                                PIP4_ARRAY /*aipServers*/, PDNS_RECORDA* ppQueryResults,
                                PVOID* /*pReserved*/) {
  return QueryNarrow(pszName, wType, ppQueryResults, DnsCharSetUtf8);
}

// The header's prototype names the records by the UNICODE setting; the ANSI query hands out
// DNS_RECORDA all the same.
DNS_STATUS WINAPI DnsQuery_A(PCSTR pszName, WORD wType, DWORD /*Options*/,
                             PIP4_ARRAY /*aipServers*/, PDNS_RECORD* ppQueryResults,
                             PVOID* /*pReserved*/) {
  return QueryNarrow(pszName, wType, reinterpret_cast<PDNS_RECORDA*>(ppQueryResults),
                     DnsCharSetAnsi);
}

DNS_STATUS WINAPI DnsQuery_W(PCWSTR pszName, WORD wType, DWORD /*Options*/,
                             PIP4_ARRAY /*aipServers*/, PDNS_RECORD* ppQueryResults,
                             PVOID* /*pReserved*/) {
  if (ppQueryResults == nullptr) return ERROR_INVALID_PARAMETER;
  *ppQueryResults = nullptr;
  const auto name = CopyName(pszName);
  if (!name) return ERROR_INVALID_PARAMETER;
  std::vector<IP4_ADDRESS> addresses;
  const DNS_STATUS status = QueryIPv4(WideToUtf8(*name), wType, addresses);
  if (status != ERROR_SUCCESS) return status;
  auto** out = reinterpret_cast<DNS_RECORDW**>(ppQueryResults);
  return BuildList(addresses, out,
                   [&](IP4_ADDRESS address) { return MakeARecordW(*name, address); });
}

// Wine's iphlpapi imports this: its adapter queries ask for the DNS servers (none here, which
// they take as an empty list); everything else is refused.
DNS_STATUS WINAPI DnsQueryConfig(DNS_CONFIG_TYPE Config, DWORD Flag, PWSTR /*pwsAdapterName*/,
                                 PVOID /*pReserved*/, PVOID pBuffer, PDWORD pBufferLength) {
  const auto config = static_cast<DWORD>(Config);
  if (pBufferLength == nullptr || (Flag & DNS_CONFIG_FLAG_ALLOC) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (config < kConfigDnsServersUnspec || config > kConfigDnsServersIpv6) {
    return DNS_ERROR_NO_DNS_SERVERS;
  }
  const DWORD needed = sizeof(AddressArrayHeader);
  if (pBuffer == nullptr || *pBufferLength < needed) {
    *pBufferLength = needed;
    return ERROR_MORE_DATA;
  }
  AddressArrayHeader empty{};
  empty.family = config == kConfigDnsServersUnspec ? 0
                 : config == kConfigDnsServersIpv6 ? AF_INET6
                                                   : AF_INET;
  std::memcpy(pBuffer, &empty, sizeof(empty));
  *pBufferLength = needed;
  return ERROR_SUCCESS;
}

// For tests: blocks handed out and not yet given back.
LONG WINAPI ZelkoDnsDoubleOutstandingBlocks() { return OutstandingBlocks(); }

// For tests: requests started and not cancelled (finished ones included).
LONG WINAPI ZelkoDnsDoubleLiveRequests() { return g_live_requests; }

// For tests: the number of contract breaches seen, and their text (one a line) in buffer.
LONG WINAPI ZelkoDnsDoubleViolations(char* buffer, DWORD size) {
  if (buffer != nullptr && size > 0) {
    const std::string text = ViolationsText();
    const std::size_t length = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
  }
  return ViolationCount();
}

BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  // At the end of the process: what the program never gave back.
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    Note("process ends with %ld blocks not freed, %ld requests not cancelled, %ld violations",
         OutstandingBlocks(), ZelkoDnsDoubleLiveRequests(), ViolationCount());
  }
  return TRUE;
}

}  // extern "C"
