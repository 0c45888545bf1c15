#pragma once

// The tests' side of the dnsapi.dll test double: the DLL found the way the program finds it
// (dnsapi.dll from the system folder, functions looked up by name), and completions recorded
// the way a careful program takes them: copied, then freed with the documented function.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <windns.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win32/os_access_win32/win32_mdns_records.h"
#include "win32/os_access_win32/win32_mdns_service.h"

namespace zelko::dns_double_test {

// The program's own table of the DNS functions (looked up as the program looks them up), and the
// double's test exports beside it.
struct DoubleApi : DnsSdFunctions {
  HMODULE module = nullptr;
  std::wstring path;
  LONG(WINAPI* outstanding_blocks)() = nullptr;
  LONG(WINAPI* live_requests)() = nullptr;
  LONG(WINAPI* violations)(char*, DWORD) = nullptr;

  // The violations the double has seen, one a line.
  std::string ViolationText() const;
};

// Loaded once, as the program loads it (LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32).
const DoubleApi& Double();

void SetEnvironment(const wchar_t* name, const std::wstring& value);
void ClearEnvironment(const wchar_t* name);

struct RecordCopy {
  WORD type = 0;
  std::wstring name;
  std::wstring target;  // PTR: the instance; SRV: the host
  WORD port = 0;
  std::vector<std::wstring> txt;
  std::string address;  // A
  DWORD ttl = 0;
};

struct InstanceCopy {
  std::wstring name;
  std::wstring host;
  std::optional<std::string> ipv4;
  WORD port = 0;
  std::vector<std::pair<std::wstring, std::wstring>> properties;
};

struct Completion {
  DWORD thread = 0;
  DWORD status = 0;
  PVOID context = nullptr;
  std::vector<RecordCopy> records;
  bool had_records = false;
  std::optional<InstanceCopy> instance;
};

// Collects completions; its address is the request's context.
class Recorder {
 public:
  // Runs inside each completion, on the double's thread, before it is recorded.
  std::function<void(const Completion&)> during;

  void Add(Completion completion);
  // The next completion in arrival order, or nullopt after the time-out.
  std::optional<Completion> Next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::size_t Count();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Completion> pending_;
  std::size_t count_ = 0;
};

VOID WINAPI RecordBrowseV2(PVOID context, PDNS_QUERY_RESULT result);
VOID WINAPI RecordBrowseV1(DWORD status, PVOID context, PDNS_RECORD records);
VOID WINAPI RecordInstance(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance);

using zelko::IPv4ToText;

// Request structures held still until the test ends, as the documentation asks.
struct BrowseCall {
  DNS_SERVICE_BROWSE_REQUEST request{};
  DNS_SERVICE_CANCEL cancel{};
  std::wstring query;
};
// Starts a browse of query with the recorder as context; the status of DnsServiceBrowse.
DNS_STATUS StartBrowse(BrowseCall& call, const std::wstring& query, Recorder& recorder,
                       ULONG version = DNS_QUERY_REQUEST_VERSION2);

struct ResolveCall {
  DNS_SERVICE_RESOLVE_REQUEST request{};
  DNS_SERVICE_CANCEL cancel{};
  std::wstring name;
};
DNS_STATUS StartResolve(ResolveCall& call, const std::wstring& name, Recorder& recorder);

// Registers name on host and port with key=value properties; the instance is built with
// DnsServiceConstructInstance and freed right after the call.
struct RegisterCall {
  DNS_SERVICE_REGISTER_REQUEST request{};
  DNS_SERVICE_CANCEL cancel{};
};
DWORD StartRegister(RegisterCall& call, const std::wstring& name, const std::wstring& host,
                    WORD port, const std::vector<std::pair<std::wstring, std::wstring>>& properties,
                    Recorder& recorder);
// Withdraws what StartRegister registered (a request built the same way, with its own
// recorder as context).
DWORD Withdraw(const std::wstring& name, const std::wstring& host, WORD port, Recorder& recorder);

}  // namespace zelko::dns_double_test
