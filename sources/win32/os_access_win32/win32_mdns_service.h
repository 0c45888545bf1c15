#pragma once

// clang-format off
#include <windows.h>
#include <windns.h>
// clang-format on

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery_limits.h"
#include "discovery/mdns_request_table.h"
#include "discovery/mdns_resolve_table.h"
#include "discovery/mdns_service.h"
#include "win32/os_access_win32/win32_mdns_records.h"

namespace zelko {

// The DNS-SD functions of dnsapi.dll. Windows 10 and later have them; older systems and Wine
// do not, and a static import would stop the program at its first call, so they are looked up
// at run time. Tests pass their own table.
struct DnsSdFunctions {
  decltype(&::DnsServiceConstructInstance) construct_instance = nullptr;
  decltype(&::DnsServiceFreeInstance) free_instance = nullptr;
  decltype(&::DnsServiceRegister) register_service = nullptr;
  decltype(&::DnsServiceDeRegister) deregister_service = nullptr;
  decltype(&::DnsServiceRegisterCancel) register_cancel = nullptr;
  decltype(&::DnsServiceBrowse) browse = nullptr;
  decltype(&::DnsServiceBrowseCancel) browse_cancel = nullptr;
  // Optional: without them an answer that names an instance alone cannot be used.
  decltype(&::DnsServiceResolve) resolve = nullptr;
  decltype(&::DnsServiceResolveCancel) resolve_cancel = nullptr;
  decltype(&::DnsFree) free = nullptr;
  decltype(&::DnsQuery_UTF8) query_utf8 = nullptr;

  // Announcing and browsing need all of the service functions and DnsFree.
  bool HasServiceFunctions() const;
  bool HasResolveFunctions() const { return resolve != nullptr && resolve_cancel != nullptr; }
};

// The table of this system, looked up once per process (the library stays loaded). Logs one
// warn line when the service functions are missing.
const DnsSdFunctions& SystemDnsSdFunctions();

// This computer's DNS host name (what Windows' own responder answers for as "<name>.local"),
// and its NetBIOS name (at most 15 characters, often different); UTF-8, empty when unreadable.
std::string DnsHostNameUtf8();

// DNS-SD over the Windows DNS API. Completions run on the DNS client's threads; the request
// table's lock is never held while a callable runs, so a callable may call back into the
// adapter. Without the service functions (see DnsSdFunctions) the adapter still hands out
// request ids, which never complete: discovery then finds nothing, while the program's
// announcement-driven start and everything else go on as usual.
//
// The API's own rules, which its documentation states and a test double under Wine checks:
// a DNS_SERVICE_CANCEL stays valid until its request is cancelled or complete and is cancelled
// by the same address; DnsServiceDeRegister takes the request that registered; a browse answer
// may name an instance alone (PTR only), which DnsServiceResolve then completes.
class Win32mDNSService : public mDNSService {
 public:
  Win32mDNSService();
  explicit Win32mDNSService(const DnsSdFunctions& functions);
  // Cancels what is still running and waits for completions under way to return.
  ~Win32mDNSService() override;
  Win32mDNSService(const Win32mDNSService&) = delete;
  Win32mDNSService& operator=(const Win32mDNSService&) = delete;

  // False when this system lacks the DNS-SD functions.
  bool IsAvailable() const { return available_; }

  std::int32_t RegisterService(std::string_view name, std::string_view service_type,
                               std::string_view protocol, std::uint16_t port, bool register_service,
                               mDNSProperties properties,
                               mDNSRegisteredCallable on_registered) override;
  std::int32_t StartDiscover(std::string_view required_prefix, std::string_view service_type,
                             std::string_view protocol, mDNSFoundCallable on_found) override;
  void CancelRequest(std::int32_t request_id) override;
  std::vector<std::string> ResolveHost(std::string_view host) override;

  // This computer's names as the own-announcement test and the SRV target use them (tests
  // set their own): the DNS host name first, then the NetBIOS name.
  void SetComputerNamesForTesting(std::string dns_host_name, std::string netbios_name) {
    host_name_ = std::move(dns_host_name);
    netbios_name_ = std::move(netbios_name);
  }
  // Resolves under way (tests).
  std::size_t ResolvesForTesting() const { return resolves_.size(); }

 private:
  using Callbacks = mDNSCallbacks;
  // A registration as the system was given it: DnsServiceDeRegister wants the same request,
  // whose instance therefore lives as long as the registration does.
  struct Registration {
    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    decltype(&::DnsServiceFreeInstance) free_instance = nullptr;
    std::string name;  // the instance name asked for, UTF-8
    DNS_SERVICE_REGISTER_REQUEST request{};
    PDNS_SERVICE_INSTANCE instance = nullptr;
  };
  struct Request {
    mDNSRequestKind kind = mDNSRequestKind::None;
    // On the heap, at one address from the start call to the cancel: the system keeps it.
    std::shared_ptr<DNS_SERVICE_CANCEL> cancel;
    // Shared: a completion copies it out of the table and keeps it while the callable runs,
    // even when the entry is cancelled meanwhile.
    std::shared_ptr<const Callbacks> callbacks;
    std::shared_ptr<Registration> registration;  // registrations and withdrawals
    bool withdrawal = false;                     // its completion only lets the registration go
  };
  using Resolves = mDNSResolveTable<std::shared_ptr<DNS_SERVICE_CANCEL>>;
  class Delivery;
  static void LogIfRefused(const Delivery& delivery);

  static VOID WINAPI _DnsServiceRegisterComplete(DWORD status, PVOID context,
                                                 PDNS_SERVICE_INSTANCE instance);
  static VOID WINAPI _DnsQueryCompletionRoutine(PVOID context, PDNS_QUERY_RESULT result);
  static VOID WINAPI _DnsServiceResolveComplete(DWORD status, PVOID context,
                                                PDNS_SERVICE_INSTANCE instance);

  std::int32_t WithdrawInternal(const std::string& instance_name);
  void HandleBrowseAnswer(std::int32_t request_id, const mDNSBrowseAnswer& answer,
                          const std::shared_ptr<const Callbacks>& callbacks);
  void StartResolve(std::int32_t browse_id, const std::string& instance_name);
  void CancelResolve(const Resolves::Entry& resolve);
  void ProcessFoundServiceName(std::int32_t request_id, const mDNSBrowseAnswer& answer,
                               const std::shared_ptr<const Callbacks>& callbacks);
  static bool HasRouteTo(const std::string& address);
  PVOID ContextFor(std::uint32_t request_id) const;

  const DnsSdFunctions functions_;
  const bool available_;
  const std::uint32_t serial_;  // names this adapter in completion contexts
  std::string host_name_;       // UTF-8 DNS host name; set in the constructor
  std::string netbios_name_;    // UTF-8 NetBIOS name; set in the constructor
  mDNSRequestTable<Request> requests_;
  // Registrations that completed, by instance name, until they are withdrawn.
  std::mutex registrations_mutex_;
  std::map<std::string, std::shared_ptr<Registration>> registrations_;

  // Completions running now: the destructor waits for them; their number is bounded, since
  // each may block in a host lookup on one of the DNS client's threads.
  std::mutex delivery_mutex_;
  std::condition_variable deliveries_done_;
  std::size_t deliveries_ = 0;
  LogBudget dropped_answers_log_;
  LogBudget resolve_log_;
  // Last: its thread, which cancels expired resolves through functions_, ends first.
  Resolves resolves_;
};

}  // namespace zelko
