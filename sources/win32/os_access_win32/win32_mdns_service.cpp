// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include "win32/os_access_win32/win32_mdns_service.h"

#include <chrono>
#include <iterator>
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

std::string NetbiosNameForAnswers() {
  std::string name = GetComputerNameUtf8();
  // Every answer then counts as another computer's; this one's own announcement included.
  if (name.empty()) LOG_ERROR("mDNSRegisterService: unable to get computer name");
  return name;
}

// An instance the system hands to a completion is the receiver's to release, on every path.
struct InstanceRelease {
  InstanceRelease(decltype(&::DnsServiceFreeInstance) free_function, PDNS_SERVICE_INSTANCE handed)
      : free(free_function), instance(handed) {}
  InstanceRelease(const InstanceRelease&) = delete;
  InstanceRelease& operator=(const InstanceRelease&) = delete;
  ~InstanceRelease() {
    if (free != nullptr && instance != nullptr) free(instance);
  }
  decltype(&::DnsServiceFreeInstance) free;
  PDNS_SERVICE_INSTANCE instance;
};

// Resolves that fail or are given up: an instance that never answers is asked again at each
// of its announcements, so these lines are budgeted too.
constexpr std::size_t kResolveLineBurst = 5;
constexpr auto kResolveLineWindow = std::chrono::minutes(1);

}  // namespace

std::string DnsHostNameUtf8() {
  wchar_t buffer[256] = {};
  DWORD size = static_cast<DWORD>(std::size(buffer));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size) || size == 0) return {};
  return WideToUtf8(std::wstring_view(buffer, size));
}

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
      LookUp(library, "DnsServiceResolve", table.resolve);
      LookUp(library, "DnsServiceResolveCancel", table.resolve_cancel);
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

// A completion refused for being over the bound is said now and then, not each time.
void Win32mDNSService::LogIfRefused(const Delivery& delivery) {
  if (delivery.refused().log) {
    LOG_WARN("mDNS: {} answers are being handled already; one dropped (and {} before it)",
             kMaxPendingAnswers, delivery.refused().suppressed);
  }
}

Win32mDNSService::Registration::~Registration() {
  if (instance != nullptr && free_instance != nullptr) free_instance(instance);
}

Win32mDNSService::Win32mDNSService() : Win32mDNSService(SystemDnsSdFunctions()) {}

Win32mDNSService::Win32mDNSService(const DnsSdFunctions& functions)
    : functions_(functions),
      available_(functions.HasServiceFunctions()),
      serial_(RegisterAdapter(this, functions)),
      netbios_name_(NetbiosNameForAnswers()),
      dropped_answers_log_(kDroppedLineBurst, kDroppedLineWindow),
      resolve_log_(kResolveLineBurst, kResolveLineWindow),
      resolves_(kServiceResolveTimeout, kMaxConcurrentResolves,
                [this](const Resolves::Entry& resolve) {
                  const LogBudget::Grant grant = resolve_log_.Take();
                  if (grant.log) {
                    LOG_INFO("mDNS: no answer to resolving {} in {} s; given up",
                             resolve.instance_name, kServiceResolveTimeout.count());
                  }
                  CancelResolve(resolve);
                }) {
  // Windows' responder answers for the DNS host name; the NetBIOS name is the fallback.
  host_name_ = DnsHostNameUtf8();
  if (host_name_.empty()) host_name_ = netbios_name_;
}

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
  resolves_.Stop();
  for (const Resolves::Entry& resolve : resolves_.TakeAll()) CancelResolve(resolve);
  for (const auto& [id, request] : requests_.Snapshot()) CancelRequest(id);
}

PVOID Win32mDNSService::ContextFor(std::uint32_t request_id) const {
  return reinterpret_cast<PVOID>((static_cast<std::uintptr_t>(serial_) << 32) | request_id);
}

std::int32_t Win32mDNSService::RegisterService(std::string_view name, std::string_view service_type,
                                               std::string_view protocol, std::uint16_t port,
                                               bool register_service, mDNSProperties properties,
                                               mDNSRegisteredCallable on_registered) {
  const std::string instance_name = FormatInstanceName(name, service_type, protocol);
  if (!register_service) return WithdrawInternal(instance_name);

  const std::int32_t id = requests_.AllocateRequestId();
  if (!ValidateProperties(properties)) {
    requests_.RemoveRequest(id);
    return 0;
  }
  auto callbacks = std::make_shared<Callbacks>();
  callbacks->on_registered = std::move(on_registered);
  Request request{mDNSRequestKind::Register, std::make_shared<DNS_SERVICE_CANCEL>(), callbacks,
                  nullptr, false};
  // Without the DNS-SD functions the registration stays pending for good: nothing is
  // announced, and the discovery service runs on (peers that know the address still link).
  if (!available_) {
    requests_.StoreRequest(id, request);
    return id;
  }

  std::vector<std::wstring> keys;
  std::vector<std::wstring> values;
  for (const auto& [key, value] : properties) {
    keys.push_back(Utf8ToWide(key));
    values.push_back(Utf8ToWide(value));
  }
  std::vector<PCWSTR> key_pointers;
  std::vector<PCWSTR> value_pointers;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    key_pointers.push_back(keys[i].c_str());
    value_pointers.push_back(values[i].c_str());
  }
  const std::wstring wide_instance = Utf8ToWide(instance_name);
  const std::wstring wide_host = Utf8ToWide(host_name_ + ".local");
  auto registration = std::make_shared<Registration>();
  registration->free_instance = functions_.free_instance;
  // Priority 0, weight 1; no addresses: the system announces the host's own.
  registration->instance = functions_.construct_instance(
      wide_instance.c_str(), wide_host.c_str(), nullptr, nullptr, port, 0, 1,
      static_cast<DWORD>(keys.size()), key_pointers.empty() ? nullptr : key_pointers.data(),
      value_pointers.empty() ? nullptr : value_pointers.data());
  DWORD status = ERROR_OUTOFMEMORY;
  if (registration->instance != nullptr) {
    registration->name = instance_name;
    DNS_SERVICE_REGISTER_REQUEST& call = registration->request;
    call.Version = DNS_QUERY_REQUEST_VERSION1;
    call.InterfaceIndex = 0;
    call.pServiceInstance = registration->instance;
    call.pRegisterCompletionCallback = &Win32mDNSService::_DnsServiceRegisterComplete;
    call.pQueryContext = ContextFor(static_cast<std::uint32_t>(id));
    call.hCredentials = nullptr;
    call.unicastEnabled = FALSE;
    request.registration = registration;
    // Stored before the call, so that a completion that comes early finds it.
    requests_.StoreRequest(id, request);
    status = functions_.register_service(&registration->request, request.cancel.get());
  }
  LOG_INFO("mDNS: {} service {}, result {}", "register", instance_name, status);
  if (status != static_cast<DWORD>(kDnsRequestPending)) {
    requests_.RemoveRequest(id);
    return 0;
  }
  return id;
}

std::int32_t Win32mDNSService::WithdrawInternal(const std::string& instance_name) {
  if (!available_) return 0;
  // A registration the system has not confirmed yet is cancelled instead.
  for (const auto& [id, request] : requests_.Snapshot()) {
    if (request.kind == mDNSRequestKind::Register && !request.withdrawal && request.registration &&
        request.registration->name == instance_name) {
      LOG_INFO("mDNS: {} service {}, result {}", "cancel", instance_name, "pending");
      CancelRequest(id);
    }
  }
  std::shared_ptr<Registration> registration;
  {
    std::lock_guard lock(registrations_mutex_);
    auto it = registrations_.find(instance_name);
    if (it != registrations_.end()) {
      registration = std::move(it->second);
      registrations_.erase(it);
    }
  }
  if (!registration) return 0;
  // Its completion comes back with the registration's own context: the registration is kept
  // under that id until then, since the system may read the request until it is done with it.
  const std::int32_t id = RequestIdOf(registration->request.pQueryContext);
  requests_.StoreRequest(id,
                         Request{mDNSRequestKind::Register, nullptr, nullptr, registration, true});
  const DWORD status = functions_.deregister_service(&registration->request, nullptr);
  LOG_INFO("mDNS: {} service {}, result {}", "deregister", instance_name, status);
  if (status != static_cast<DWORD>(kDnsRequestPending)) requests_.RemoveRequest(id);
  return 0;
}

VOID WINAPI Win32mDNSService::_DnsServiceRegisterComplete(DWORD status, PVOID context,
                                                          PDNS_SERVICE_INSTANCE instance) {
  const AdapterSlot slot = FindSlot(context);
  // The instance is ours to release on every path.
  const InstanceRelease release{slot.free_instance, instance};
  if (RequestIdOf(context) == 0) return;
  Delivery delivery(context, false);
  Win32mDNSService* self = delivery.adapter();
  if (self == nullptr) return;
  const std::int32_t id = RequestIdOf(context);
  const std::optional<Request> request = self->requests_.TakeRequest(id);
  // A withdrawal's completion only lets its registration go (with this entry).
  if (!request || request->withdrawal) return;
  if (status == ERROR_SUCCESS && request->registration) {
    // Kept for the withdrawal, which hands the system this same request.
    std::lock_guard lock(self->registrations_mutex_);
    self->registrations_[request->registration->name] = request->registration;
  }
  if (!request->callbacks || !request->callbacks->on_registered) return;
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
  Request request{mDNSRequestKind::Browse, std::make_shared<DNS_SERVICE_CANCEL>(), callbacks,
                  nullptr, false};
  requests_.StoreRequest(id, request);
  if (!available_) return id;  // a browse that never answers

  const std::wstring wide_query = Utf8ToWide(query_name);
  DNS_SERVICE_BROWSE_REQUEST call{};
  call.Version = DNS_QUERY_REQUEST_VERSION2;
  call.InterfaceIndex = 0;
  call.QueryName = wide_query.c_str();
  call.pBrowseCallbackV2 = &Win32mDNSService::_DnsQueryCompletionRoutine;
  call.pQueryContext = ContextFor(static_cast<std::uint32_t>(id));
  // The record is the entry's: the cancel hands the system the address it filled in.
  const DNS_STATUS status = functions_.browse(&call, request.cancel.get());
  LOG_INFO("mDNS: browser service {}, result {}", query_name, status);
  if (status != kDnsRequestPending) {
    requests_.RemoveRequest(id);
    return 0;
  }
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
  LogIfRefused(delivery);
  Win32mDNSService* self = delivery.adapter();
  if (self == nullptr) return;
  const std::int32_t id = RequestIdOf(context);
  // A browse cancelled meanwhile has no entry: its answers do nothing.
  const std::optional<Request> request = self->requests_.FindRequest(id);
  if (!request || !request->callbacks || request->kind != mDNSRequestKind::Browse) return;
  if (result->QueryStatus != ERROR_SUCCESS && result->QueryStatus != kDnsRequestPending) {
    LOG_ERROR("mDNS: _DnsQueryCompletionRoutine with status={}", result->QueryStatus);
    return;
  }
  self->HandleBrowseAnswer(id, CollectBrowseAnswer(result->pQueryRecords), request->callbacks);
}

void Win32mDNSService::HandleBrowseAnswer(std::int32_t request_id, const mDNSBrowseAnswer& answer,
                                          const std::shared_ptr<const Callbacks>& callbacks) {
  // Only instances of ours are worth a resolve: anybody may announce anything.
  if (NeedsResolve(answer) &&
      PassesRequiredPrefix(answer.instance_name, callbacks->required_prefix)) {
    StartResolve(request_id, answer.instance_name);
    return;
  }
  ProcessFoundServiceName(request_id, answer, callbacks);
}

void Win32mDNSService::StartResolve(std::int32_t browse_id, const std::string& instance_name) {
  if (!functions_.HasResolveFunctions()) return;  // such answers cannot be used here
  auto cancel = std::make_shared<DNS_SERVICE_CANCEL>();
  const std::uint32_t ticket = resolves_.Begin(browse_id, instance_name, cancel);
  if (ticket == 0) return;  // being resolved already, or as many resolves as allowed run
  std::wstring query = Utf8ToWide(instance_name);
  DNS_SERVICE_RESOLVE_REQUEST call{};
  call.Version = DNS_QUERY_REQUEST_VERSION1;
  call.InterfaceIndex = 0;
  call.QueryName = query.data();
  call.pResolveCompletionCallback = &Win32mDNSService::_DnsServiceResolveComplete;
  call.pQueryContext = ContextFor(ticket);
  // The table's entry shares the record, so the cancel (on expiry or with the browse) hands
  // the system the address it filled in.
  const DNS_STATUS status = functions_.resolve(&call, cancel.get());
  if (status == kDnsRequestPending) return;
  resolves_.Take(ticket);
  const LogBudget::Grant grant = resolve_log_.Take();
  if (grant.log) LOG_WARN("mDNS: resolving {} failed, result {}", instance_name, status);
}

void Win32mDNSService::CancelResolve(const Resolves::Entry& resolve) {
  if (!resolve.payload || resolve.payload->reserved == nullptr) return;
  const DNS_STATUS status = functions_.resolve_cancel(resolve.payload.get());
  if (status != ERROR_SUCCESS) {
    LOG_WARN("mDNS: cancelling the resolve of {} failed, error={}", resolve.instance_name, status);
  }
}

VOID WINAPI Win32mDNSService::_DnsServiceResolveComplete(DWORD status, PVOID context,
                                                         PDNS_SERVICE_INSTANCE instance) {
  const AdapterSlot slot = FindSlot(context);
  const InstanceRelease release{slot.free_instance, instance};
  Delivery delivery(context, true);
  LogIfRefused(delivery);
  Win32mDNSService* self = delivery.adapter();
  if (self == nullptr) return;
  // Cancelled with its browse, or given up: nothing more to do.
  const std::optional<Resolves::Entry> resolve =
      self->resolves_.Take(static_cast<std::uint32_t>(RequestIdOf(context)));
  if (!resolve) return;
  if (status != ERROR_SUCCESS || instance == nullptr) {
    const LogBudget::Grant grant = self->resolve_log_.Take();
    if (grant.log) LOG_WARN("mDNS: resolving {} failed, status {}", resolve->instance_name, status);
    return;
  }
  const std::optional<Request> browse = self->requests_.FindRequest(resolve->browse_id);
  if (!browse || !browse->callbacks || browse->kind != mDNSRequestKind::Browse) return;
  mDNSBrowseAnswer answer = AnswerFromResolvedInstance(*instance);
  answer.instance_name = resolve->instance_name;  // the name asked for, whose prefix passed
  self->ProcessFoundServiceName(resolve->browse_id, answer, browse->callbacks);
}

void Win32mDNSService::ProcessFoundServiceName(std::int32_t request_id,
                                               const mDNSBrowseAnswer& answer,
                                               const std::shared_ptr<const Callbacks>& callbacks) {
  if (!callbacks->on_found) return;
  // This computer's own announcement names its DNS host name; one made by an older build, or
  // by another program here, may name the NetBIOS name.
  if (!netbios_name_.empty() && IsOwnHostName(answer.host_name, netbios_name_)) return;
  std::optional<mDNSFoundService> found =
      FilterBrowseAnswer(request_id, answer, callbacks->required_prefix, host_name_);
  if (found) callbacks->on_found(*found);
}

void Win32mDNSService::CancelRequest(std::int32_t request_id) {
  std::optional<Request> request = requests_.TakeRequest(request_id);
  if (request && request->kind == mDNSRequestKind::Browse) {
    for (const Resolves::Entry& resolve : resolves_.TakeForBrowse(request_id)) {
      CancelResolve(resolve);
    }
  }
  // An entry whose record was never filled in never reached the system (or the system lacks
  // DNS-SD); a withdrawal has none and runs to its end.
  if (!request || !request->cancel || request->cancel->reserved == nullptr) return;
  DNS_STATUS status = ERROR_SUCCESS;
  if (request->kind == mDNSRequestKind::Register) {
    status = functions_.register_cancel(request->cancel.get());
  } else if (request->kind == mDNSRequestKind::Browse) {
    status = functions_.browse_cancel(request->cancel.get());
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
