// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include "win32/os_access_win32/win32_mdns_service.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "common/logging.h"
#include "discovery/mdns_answer.h"
#include "platform/system_names.h"
#include "win32/os_access_win32/wide_text.h"

namespace zelko {

namespace {

// Dropped answers mean a flood: said now and then, not once per answer.
constexpr std::size_t kDroppedLineBurst = 5;
constexpr auto kDroppedLineWindow = std::chrono::minutes(1);

template <class Function>
void LookUp(HMODULE library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

// Completion contexts name the adapter by a serial number, never by its address: the system
// may deliver a completion (a cancelled browse's last one, a withdrawal's) after the adapter
// that asked for it is gone, and a number that finds no adapter is harmless. The release
// functions stay behind with the serial, since those completions still hand over records.
struct AdapterSlot {
  void* adapter = nullptr;  // Win32mDNSService*, null once it is destroyed
  decltype(&::DnsFree) free = nullptr;
  decltype(&::DnsServiceFreeInstance) free_instance = nullptr;
};
std::mutex g_adapters_mutex;
std::map<std::uint32_t, AdapterSlot> g_adapters;  // a few bytes per adapter ever made
std::uint32_t g_next_serial = 0;

std::uint32_t RegisterAdapter(void* adapter, const DnsSdFunctions& functions) {
  std::lock_guard lock(g_adapters_mutex);
  const std::uint32_t serial = ++g_next_serial;
  g_adapters[serial] = {adapter, functions.free, functions.free_instance};
  return serial;
}

// A completion's context carries the adapter's serial in its high half and the request id in
// its low half: a 64-bit program's pointer holds both.
static_assert(sizeof(std::uintptr_t) == 8, "the completion context needs 64-bit pointers");

std::uint32_t SerialOf(PVOID context) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(context) >> 32);
}
std::int32_t RequestIdOf(PVOID context) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(context)));
}

AdapterSlot FindSlot(PVOID context) {
  std::lock_guard lock(g_adapters_mutex);
  auto it = g_adapters.find(SerialOf(context));
  return it == g_adapters.end() ? AdapterSlot{} : it->second;
}

std::string ComputerNameForAnswers() {
  std::string name = GetComputerNameUtf8();
  // Every answer then counts as another computer's; this one's own announcement included.
  if (name.empty()) LOG_ERROR("mDNSRegisterService: unable to get computer name");
  return name;
}

// The instance as the DNS API takes it; released with the API's own function.
class ServiceInstance {
 public:
  ServiceInstance(const DnsSdFunctions& functions, const std::wstring& instance_name,
                  const std::wstring& host_name, std::uint16_t port,
                  const std::vector<std::wstring>& keys, const std::vector<std::wstring>& values)
      : free_(functions.free_instance) {
    std::vector<PCWSTR> key_pointers;
    std::vector<PCWSTR> value_pointers;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      key_pointers.push_back(keys[i].c_str());
      value_pointers.push_back(values[i].c_str());
    }
    // Priority 0, weight 1; no addresses: the system announces the host's own.
    instance_ = functions.construct_instance(
        instance_name.c_str(), host_name.c_str(), nullptr, nullptr, port, 0, 1,
        static_cast<DWORD>(keys.size()), key_pointers.empty() ? nullptr : key_pointers.data(),
        value_pointers.empty() ? nullptr : value_pointers.data());
  }
  ~ServiceInstance() {
    if (instance_ != nullptr) free_(instance_);
  }
  ServiceInstance(const ServiceInstance&) = delete;
  ServiceInstance& operator=(const ServiceInstance&) = delete;

  PDNS_SERVICE_INSTANCE get() const { return instance_; }

 private:
  decltype(&::DnsServiceFreeInstance) free_;
  PDNS_SERVICE_INSTANCE instance_ = nullptr;
};

}  // namespace

bool DnsSdFunctions::HasServiceFunctions() const {
  return construct_instance && free_instance && register_service && deregister_service &&
         register_cancel && browse && browse_cancel && free;
}

const DnsSdFunctions& SystemDnsSdFunctions() {
  static const DnsSdFunctions functions = [] {
    DnsSdFunctions table;
    // From the system folder only, and never unloaded: completions may arrive at any time.
    HMODULE library = ::LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library != nullptr) {
      LookUp(library, "DnsServiceConstructInstance", table.construct_instance);
      LookUp(library, "DnsServiceFreeInstance", table.free_instance);
      LookUp(library, "DnsServiceRegister", table.register_service);
      LookUp(library, "DnsServiceDeRegister", table.deregister_service);
      LookUp(library, "DnsServiceRegisterCancel", table.register_cancel);
      LookUp(library, "DnsServiceBrowse", table.browse);
      LookUp(library, "DnsServiceBrowseCancel", table.browse_cancel);
      LookUp(library, "DnsFree", table.free);
      LookUp(library, "DnsQuery_UTF8", table.query_utf8);
    } else {
      LOG_ERROR("Win32mDNSService: cannot load dnsapi.dll, error={}", ::GetLastError());
    }
    if (!table.HasServiceFunctions()) {
      LOG_WARN(
          "Win32mDNSService: DNS-SD is not available on this system, computers are found only "
          "by address");
    }
    return table;
  }();
  return functions;
}

// One completion at work: found the adapter and counted it, so that the destructor waits for
// it. Bounded ones (browse answers, which may block in a host lookup) are refused beyond
// kMaxPendingAnswers at once.
class Win32mDNSService::Delivery {
 public:
  Delivery(PVOID context, bool bounded) {
    std::lock_guard lock(g_adapters_mutex);
    auto it = g_adapters.find(SerialOf(context));
    if (it == g_adapters.end() || it->second.adapter == nullptr) return;
    auto* adapter = static_cast<Win32mDNSService*>(it->second.adapter);
    std::lock_guard delivery_lock(adapter->delivery_mutex_);
    if (bounded && adapter->deliveries_ >= kMaxPendingAnswers) {
      // Taken here, where the adapter is known to be alive; written once it is let go.
      refused_ = adapter->dropped_answers_log_.Take();
      return;
    }
    ++adapter->deliveries_;
    adapter_ = adapter;
  }
  ~Delivery() {
    if (adapter_ == nullptr) return;
    std::lock_guard lock(adapter_->delivery_mutex_);
    if (--adapter_->deliveries_ == 0) adapter_->deliveries_done_.notify_all();
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Null when the adapter is gone or the completion was refused.
  Win32mDNSService* adapter() const { return adapter_; }
  // Set when refused for being over the bound and the line may be written.
  const LogBudget::Grant& refused() const { return refused_; }

 private:
  Win32mDNSService* adapter_ = nullptr;
  LogBudget::Grant refused_;
};

Win32mDNSService::Win32mDNSService() : Win32mDNSService(SystemDnsSdFunctions()) {}

Win32mDNSService::Win32mDNSService(const DnsSdFunctions& functions)
    : functions_(functions),
      available_(functions.HasServiceFunctions()),
      serial_(RegisterAdapter(this, functions)),
      computer_name_(ComputerNameForAnswers()),
      dropped_answers_log_(kDroppedLineBurst, kDroppedLineWindow) {}

Win32mDNSService::~Win32mDNSService() {
  {
    // From here on a completion finds no adapter.
    std::lock_guard lock(g_adapters_mutex);
    g_adapters[serial_].adapter = nullptr;
  }
  {
    std::unique_lock lock(delivery_mutex_);
    deliveries_done_.wait(lock, [this] { return deliveries_ == 0; });
  }
  for (const auto& [id, request] : requests_.Snapshot()) CancelRequest(id);
}

PVOID Win32mDNSService::ContextFor(std::int32_t request_id) const {
  return reinterpret_cast<PVOID>((static_cast<std::uintptr_t>(serial_) << 32) |
                                 static_cast<std::uint32_t>(request_id));
}

std::int32_t Win32mDNSService::RegisterService(std::string_view name, std::string_view service_type,
                                               std::string_view protocol, std::uint16_t port,
                                               bool register_service, mDNSProperties properties,
                                               mDNSRegisteredCallable on_registered) {
  const std::string instance_name = FormatInstanceName(name, service_type, protocol);
  const std::wstring wide_instance = Utf8ToWide(instance_name);
  if (!register_service) return WithdrawInternal(wide_instance, port);

  const std::int32_t id = requests_.AllocateRequestId();
  if (!ValidateProperties(properties)) {
    requests_.RemoveRequest(id);
    return 0;
  }
  auto callbacks = std::make_shared<Callbacks>();
  callbacks->on_registered = std::move(on_registered);
  Request request{mDNSRequestKind::Register, {}, callbacks};
  // Stored before the call, so that a completion that comes early finds it.
  requests_.StoreRequest(id, request);
  // Without the DNS-SD functions the registration stays pending for good: nothing is
  // announced, and the discovery service runs on (peers that know the address still link).
  if (!available_) return id;

  std::vector<std::wstring> keys;
  std::vector<std::wstring> values;
  for (const auto& [key, value] : properties) {
    keys.push_back(Utf8ToWide(key));
    values.push_back(Utf8ToWide(value));
  }
  ServiceInstance instance(functions_, wide_instance, Utf8ToWide(computer_name_ + ".local"), port,
                           keys, values);
  DWORD status = ERROR_OUTOFMEMORY;
  if (instance.get() != nullptr) {
    DNS_SERVICE_REGISTER_REQUEST call{};
    call.Version = DNS_QUERY_REQUEST_VERSION1;
    call.InterfaceIndex = 0;
    call.pServiceInstance = instance.get();  // copied by the call
    call.pRegisterCompletionCallback = &Win32mDNSService::_DnsServiceRegisterComplete;
    call.pQueryContext = ContextFor(id);
    call.hCredentials = nullptr;
    call.unicastEnabled = FALSE;
    status = functions_.register_service(&call, &request.cancel);
  }
  LOG_INFO("mDNS: {} service {}, result {}", "register", instance_name, status);
  if (status != static_cast<DWORD>(kDnsRequestPending)) {
    requests_.RemoveRequest(id);
    return 0;
  }
  // Now with the cancel handle, unless the completion has taken the entry already.
  requests_.UpdateRequest(id, request);
  return id;
}

std::int32_t Win32mDNSService::WithdrawInternal(const std::wstring& instance_name,
                                                std::uint16_t port) {
  if (!available_) return 0;
  ServiceInstance instance(functions_, instance_name, Utf8ToWide(computer_name_ + ".local"), port,
                           {}, {});
  DWORD status = ERROR_OUTOFMEMORY;
  if (instance.get() != nullptr) {
    DNS_SERVICE_REGISTER_REQUEST call{};
    call.Version = DNS_QUERY_REQUEST_VERSION1;
    call.pServiceInstance = instance.get();
    call.pRegisterCompletionCallback = &Win32mDNSService::_DnsServiceRegisterComplete;
    // Request id 0: its completion only releases the instance.
    call.pQueryContext = ContextFor(0);
    call.unicastEnabled = FALSE;
    status = functions_.deregister_service(&call, nullptr);
  }
  LOG_INFO("mDNS: {} service {}, result {}", "deregister", WideToUtf8(instance_name), status);
  return 0;
}

VOID WINAPI Win32mDNSService::_DnsServiceRegisterComplete(DWORD /*status*/, PVOID context,
                                                          PDNS_SERVICE_INSTANCE instance) {
  const AdapterSlot slot = FindSlot(context);
  // The instance is ours to release on every path.
  struct Release {
    decltype(&::DnsServiceFreeInstance) free;
    PDNS_SERVICE_INSTANCE instance;
    ~Release() {
      if (free != nullptr && instance != nullptr) free(instance);
    }
  } release{slot.free_instance, instance};
  if (RequestIdOf(context) == 0) return;
  Delivery delivery(context, false);
  Win32mDNSService* self = delivery.adapter();
  if (self == nullptr) return;
  const std::int32_t id = RequestIdOf(context);
  const std::optional<Request> request = self->requests_.TakeRequest(id);
  if (!request || !request->callbacks || !request->callbacks->on_registered) return;
  // Told whatever the status: the caller only waits to learn that the system is done.
  request->callbacks->on_registered({id, RegisteredInstanceName(instance)});
}

std::int32_t Win32mDNSService::StartDiscover(std::string_view required_prefix,
                                             std::string_view service_type,
                                             std::string_view protocol,
                                             mDNSFoundCallable on_found) {
  const std::int32_t id = requests_.AllocateRequestId();
  const std::string query_name = FormatBrowseName(service_type, protocol);
  auto callbacks = std::make_shared<Callbacks>();
  callbacks->on_found = std::move(on_found);
  callbacks->required_prefix = std::string(required_prefix);
  Request request{mDNSRequestKind::Browse, {}, callbacks};
  requests_.StoreRequest(id, request);
  if (!available_) return id;  // a browse that never answers

  const std::wstring wide_query = Utf8ToWide(query_name);
  DNS_SERVICE_BROWSE_REQUEST call{};
  call.Version = DNS_QUERY_REQUEST_VERSION2;
  call.InterfaceIndex = 0;
  call.QueryName = wide_query.c_str();
  call.pBrowseCallbackV2 = &Win32mDNSService::_DnsQueryCompletionRoutine;
  call.pQueryContext = ContextFor(id);
  const DNS_STATUS status = functions_.browse(&call, &request.cancel);
  LOG_INFO("mDNS: browser service {}, result {}", query_name, status);
  if (status != kDnsRequestPending) {
    requests_.RemoveRequest(id);
    return 0;
  }
  requests_.UpdateRequest(id, request);
  return id;
}

VOID WINAPI Win32mDNSService::_DnsQueryCompletionRoutine(PVOID context, PDNS_QUERY_RESULT result) {
  const AdapterSlot slot = FindSlot(context);
  struct Release {
    decltype(&::DnsFree) free;
    PDNS_QUERY_RESULT result;
    ~Release() {
      if (free != nullptr && result != nullptr && result->pQueryRecords != nullptr) {
        free(result->pQueryRecords, DnsFreeRecordList);
      }
    }
  } release{slot.free, result};
  if (RequestIdOf(context) == 0 || result == nullptr) return;
  Delivery delivery(context, true);
  if (delivery.refused().log) {
    LOG_WARN("mDNS: {} answers are being handled already; one dropped (and {} before it)",
             kMaxPendingAnswers, delivery.refused().suppressed);
  }
  Win32mDNSService* self = delivery.adapter();
  if (self == nullptr) return;
  const std::int32_t id = RequestIdOf(context);
  // A browse cancelled meanwhile has no entry: its answers do nothing.
  const std::optional<Request> request = self->requests_.FindRequest(id);
  if (!request || !request->callbacks) return;
  if (result->QueryStatus != ERROR_SUCCESS && result->QueryStatus != kDnsRequestPending) {
    LOG_ERROR("mDNS: _DnsQueryCompletionRoutine with status={}", result->QueryStatus);
    return;
  }
  self->ProcessFoundServiceName(id, CollectBrowseAnswer(result->pQueryRecords), request->callbacks);
}

void Win32mDNSService::ProcessFoundServiceName(std::int32_t request_id,
                                               const mDNSBrowseAnswer& answer,
                                               const std::shared_ptr<const Callbacks>& callbacks) {
  if (!callbacks->on_found) return;
  std::optional<mDNSFoundService> found =
      FilterBrowseAnswer(request_id, answer, callbacks->required_prefix, computer_name_);
  if (found) callbacks->on_found(*found);
}

void Win32mDNSService::CancelRequest(std::int32_t request_id) {
  std::optional<Request> request = requests_.TakeRequest(request_id);
  // An entry without a cancel handle never reached the system (or the system lacks DNS-SD).
  if (!request || request->cancel.reserved == nullptr) return;
  DNS_STATUS status = ERROR_SUCCESS;
  if (request->kind == mDNSRequestKind::Register) {
    status = functions_.register_cancel(&request->cancel);
  } else if (request->kind == mDNSRequestKind::Browse) {
    status = functions_.browse_cancel(&request->cancel);
  }
  if (status != ERROR_SUCCESS) {
    LOG_WARN("mDNS: cancelling request {} failed, error={}", request_id, status);
  }
}

bool Win32mDNSService::HasRouteTo(const std::string& address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  DWORD index = 0;
  return ::GetBestInterface(parsed.s_addr, &index) == NO_ERROR && index != 0;
}

std::vector<std::string> Win32mDNSService::ResolveHost(std::string_view host) {
  std::vector<std::string> candidates;
  const std::string host_name(host);
  if (IsDottedIPv4(host_name)) {
    candidates.push_back(host_name);
  } else if (!host_name.empty() && host_name.size() <= kMaxDnsNameBytes &&
             functions_.query_utf8 != nullptr) {
    PDNS_RECORDA records = nullptr;
    const DNS_STATUS status = functions_.query_utf8(
        host_name.c_str(), DNS_TYPE_A, DNS_QUERY_BYPASS_CACHE, nullptr, &records, nullptr);
    if (status == ERROR_SUCCESS) candidates = CollectIPv4Addresses(records);
    if (records != nullptr && functions_.free != nullptr) {
      functions_.free(records, DnsFreeRecordList);
    }
  }
  return FilterRoutableIPv4(candidates, host_name, &HasRouteTo);
}

}  // namespace zelko
