/*
 * Starts DNS-SD operations against the dnsapi.dll double and takes in the answers that come back
 * through callbacks. A Start function fills a request with a Recorder as its context and calls
 * through the table that Double() returns. The callback copies everything it was given, frees the
 * original through the same table and hands the copy to Recorder::Add. The test's own thread then
 * takes completions from Recorder::Next in arrival order. The call object and the Recorder must
 * outlive the operation, because the request holds raw pointers to them.
 */
#include "double_client.h"

#include <utility>

namespace zelko::dns_double_test {

namespace {

// Function is deduced from the table member, so the cast always matches its declared signature. An
// export that is not found leaves the member null.
template <class Function>
void LookUp(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

std::wstring Copy(const wchar_t* text) { return text != nullptr ? std::wstring(text) : L""; }

// Copies the whole pNext chain, strings included, so that the caller can free the list straight
// afterwards. A null list gives an empty vector, and a type without a case keeps only its type,
// name and TTL.
std::vector<RecordCopy> CopyRecords(const DNS_RECORDW* records) {
  std::vector<RecordCopy> out;
  for (const DNS_RECORDW* record = records; record != nullptr; record = record->pNext) {
    RecordCopy copy;
    copy.type = record->wType;
    copy.name = Copy(record->pName);
    copy.ttl = record->dwTtl;
    switch (record->wType) {
      case DNS_TYPE_PTR:
        copy.target = Copy(record->Data.PTR.pNameHost);
        break;
      case DNS_TYPE_SRV:
        copy.target = Copy(record->Data.SRV.pNameTarget);
        copy.port = record->Data.SRV.wPort;
        break;
      case DNS_TYPE_TEXT:
        for (DWORD i = 0; i < record->Data.TXT.dwStringCount; ++i) {
          copy.txt.push_back(Copy(record->Data.TXT.pStringArray[i]));
        }
        break;
      case DNS_TYPE_A:
        copy.address = IPv4ToText(record->Data.A.IpAddress);
        break;
      default:
        break;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

// Hands the double a 64 KiB buffer and then cuts the string at the first NUL, so the unused zeros
// do not end up in the result. The violations pointer is called unchecked: Double() must have
// found that export.
std::string DoubleApi::ViolationText() const {
  std::string text(64 * 1024, '\0');
  violations(text.data(), static_cast<DWORD>(text.size()));
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

// The table is filled once, by whichever thread calls first; other threads wait in the static's
// initialisation until it is ready.
const DoubleApi& Double() {
  static const DoubleApi api = [] {
    DoubleApi table;
    // Only the base part is assigned; the members for the test exports keep their null defaults
    // until they are looked up below.
    static_cast<DnsSdFunctions&>(table) = SystemDnsSdFunctions();
    // Loaded by the lookup above, from the system folder; found here for its name and exports.
    table.module = ::GetModuleHandleW(L"dnsapi.dll");
    // Without the module, the path stays empty and the test exports stay null.
    if (table.module == nullptr) return table;
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(table.module, path, MAX_PATH);
    table.path = path;
    LookUp(table.module, "ZelkoDnsDoubleOutstandingBlocks", table.outstanding_blocks);
    LookUp(table.module, "ZelkoDnsDoubleLiveRequests", table.live_requests);
    LookUp(table.module, "ZelkoDnsDoubleViolations", table.violations);
    return table;
  }();
  return api;
}

void SetEnvironment(const wchar_t* name, const std::wstring& value) {
  ::SetEnvironmentVariableW(name, value.c_str());
}

// A null value removes the variable, where an empty string would leave it defined.
void ClearEnvironment(const wchar_t* name) { ::SetEnvironmentVariableW(name, nullptr); }

// The hook is called without the mutex, so it may itself use Next or Count. A hook that blocks
// holds up the thread that delivers the completion.
void Recorder::Add(Completion completion) {
  // First the hook, then the record: once a waiter has it, it may end the recorder.
  if (during) during(completion);
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(completion));
  ++count_;
  // Notified with the mutex still held: a waiter cannot return from Next and destroy changed_
  // while notify_all is using it.
  changed_.notify_all();
}

// The predicate is tested before waiting, so a completion that arrived earlier is returned at
// once, and a wake-up without one goes back to waiting for the rest of the time-out.
std::optional<Completion> Recorder::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !pending_.empty(); })) return std::nullopt;
  Completion next = pending_.front();
  pending_.pop_front();
  return next;
}

// Counts what was ever added, not what is waiting: after three calls of Add and one of Next it is
// still 3.
std::size_t Recorder::Count() {
  std::lock_guard lock(mutex_);
  return count_;
}

VOID WINAPI RecordBrowseV2(PVOID context, PDNS_QUERY_RESULT result) {
  Completion completion;
  completion.thread = ::GetCurrentThreadId();
  completion.context = context;
  completion.status = static_cast<DWORD>(result->QueryStatus);
  // Kept apart from records, which is empty both for a null list and when nothing was delivered;
  // noted before the list is freed.
  completion.had_records = result->pQueryRecords != nullptr;
  completion.records = CopyRecords(result->pQueryRecords);
  // Must follow CopyRecords, which reads the list. DnsFreeRecordList releases the whole chain, not
  // just its first record.
  if (result->pQueryRecords != nullptr) Double().free(result->pQueryRecords, DnsFreeRecordList);
  static_cast<Recorder*>(context)->Add(std::move(completion));
}

VOID WINAPI RecordBrowseV1(DWORD status, PVOID context, PDNS_RECORD records) {
  Completion completion;
  completion.thread = ::GetCurrentThreadId();
  completion.context = context;
  completion.status = status;
  completion.had_records = records != nullptr;
  completion.records = CopyRecords(records);
  if (records != nullptr) Double().free(records, DnsFreeRecordList);
  static_cast<Recorder*>(context)->Add(std::move(completion));
}

// Serves resolve, register and withdraw alike, since all three deliver a status and an optional
// instance. The instance is copied and freed even when there is no context to report to.
VOID WINAPI RecordInstance(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
  Completion completion;
  completion.thread = ::GetCurrentThreadId();
  completion.context = context;
  completion.status = status;
  if (instance != nullptr) {
    InstanceCopy copy;
    copy.name = Copy(instance->pszInstanceName);
    copy.host = Copy(instance->pszHostName);
    if (instance->ip4Address != nullptr) copy.ipv4 = IPv4ToText(*instance->ip4Address);
    copy.port = instance->wPort;
    for (DWORD i = 0; i < instance->dwPropertyCount; ++i) {
      copy.properties.emplace_back(Copy(instance->keys[i]), Copy(instance->values[i]));
    }
    completion.instance = std::move(copy);
    Double().free_instance(instance);
  }
  // A withdrawal may pass no context: nobody to tell.
  if (context != nullptr) static_cast<Recorder*>(context)->Add(std::move(completion));
}

DNS_STATUS StartBrowse(BrowseCall& call, const std::wstring& query, Recorder& recorder,
                       ULONG version) {
  call.query = query;
  call.request.Version = version;
  call.request.InterfaceIndex = 0;
  // Points into call.query, so the caller must neither move the BrowseCall nor change its query
  // while the browse runs.
  call.request.QueryName = call.query.c_str();
  // The two callback members share storage in the request, and Version tells which signature is
  // meant; setting the wrong one would have it called with the wrong arguments.
  if (version == DNS_QUERY_REQUEST_VERSION2) {
    call.request.pBrowseCallbackV2 = &RecordBrowseV2;
  } else {
    call.request.pBrowseCallback = &RecordBrowseV1;
  }
  call.request.pQueryContext = &recorder;
  return Double().browse(&call.request, &call.cancel);
}

DNS_STATUS StartResolve(ResolveCall& call, const std::wstring& name, Recorder& recorder) {
  call.name = name;
  call.request.Version = DNS_QUERY_REQUEST_VERSION1;
  call.request.InterfaceIndex = 0;
  // This request's QueryName is a non-const pointer, hence data() rather than c_str(); it too
  // points into the call object.
  call.request.QueryName = call.name.data();
  call.request.pResolveCompletionCallback = &RecordInstance;
  call.request.pQueryContext = &recorder;
  return Double().resolve(&call.request, &call.cancel);
}

namespace {

// Common body of StartRegister and Withdraw: builds an instance, points the request at it, makes
// the one call and frees the instance whatever the status.
DWORD CallWithInstance(bool withdraw, DNS_SERVICE_REGISTER_REQUEST& request,
                       DNS_SERVICE_CANCEL* cancel, const std::wstring& name,
                       const std::wstring& host, WORD port,
                       const std::vector<std::pair<std::wstring, std::wstring>>& properties,
                       Recorder& recorder) {
  // These hold pointers into properties, parallel by index, and are needed only until the instance
  // has been constructed.
  std::vector<PCWSTR> keys;
  std::vector<PCWSTR> values;
  for (const auto& [key, value] : properties) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  PDNS_SERVICE_INSTANCE instance = Double().construct_instance(
      name.c_str(), host.c_str(), nullptr, nullptr, port, 0, 1, static_cast<DWORD>(keys.size()),
      keys.empty() ? nullptr : keys.data(), values.empty() ? nullptr : values.data());
  request.Version = DNS_QUERY_REQUEST_VERSION1;
  request.InterfaceIndex = 0;
  request.pServiceInstance = instance;
  request.pRegisterCompletionCallback = &RecordInstance;
  request.pQueryContext = &recorder;
  request.hCredentials = nullptr;
  request.unicastEnabled = FALSE;
  const DWORD status = withdraw ? Double().deregister_service(&request, nullptr)
                                : Double().register_service(&request, cancel);
  // Copied by the call: freed at once, as the documentation allows.
  Double().free_instance(instance);
  // The request may live on in the caller's RegisterCall, so it must not keep a pointer to the
  // freed instance.
  request.pServiceInstance = nullptr;
  return status;
}

}  // namespace

DWORD StartRegister(RegisterCall& call, const std::wstring& name, const std::wstring& host,
                    WORD port, const std::vector<std::pair<std::wstring, std::wstring>>& properties,
                    Recorder& recorder) {
  return CallWithInstance(false, call.request, &call.cancel, name, host, port, properties,
                          recorder);
}

// Sends name, host and port with no properties and no cancel handle.
DWORD Withdraw(const std::wstring& name, const std::wstring& host, WORD port, Recorder& recorder) {
  DNS_SERVICE_REGISTER_REQUEST request{};
  return CallWithInstance(true, request, nullptr, name, host, port, {}, recorder);
}

}  // namespace zelko::dns_double_test
