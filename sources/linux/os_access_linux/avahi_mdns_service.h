#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "discovery/discovery_limits.h"
#include "discovery/mdns_request_table.h"
#include "discovery/mdns_service.h"

namespace zelko {

// The DNS-SD adapter over libavahi-client, its event loop on an AvahiThreadedPoll thread.
//
// Nothing that can block runs on that thread: user callables (which resolve hosts and report
// peers) are handed to a small worker pool, and ResolveHost waits on the caller's thread
// while the Avahi thread only records the answer.
//
// Every answer comes from some host on the LAN, which may send floods of them under any names:
// at most one resolution per instance name and kMaxConcurrentResolves in all run at once,
// at most kMaxPendingAnswers answers wait for a worker (more are dropped; announcements
// repeat), and the address hints are capped at kMaxAddressHints and dropped with the service
// that brought them.
//
// The daemon may go away and come back (a restart, an upgrade): the client is created with
// AVAHI_CLIENT_NO_FAIL, and when it reaches the running state again every live announcement
// is published again and every live browse restarted.
class AvahiMDNSService : public mDNSService {
 public:
  AvahiMDNSService();
  ~AvahiMDNSService() override;
  AvahiMDNSService(const AvahiMDNSService&) = delete;
  AvahiMDNSService& operator=(const AvahiMDNSService&) = delete;

  std::int32_t RegisterService(std::string_view name, std::string_view service_type,
                               std::string_view protocol, std::uint16_t port, bool register_service,
                               mDNSProperties properties,
                               mDNSRegisteredCallable on_registered) override;
  std::int32_t StartDiscover(std::string_view required_prefix, std::string_view service_type,
                             std::string_view protocol, mDNSFoundCallable on_found) override;
  void CancelRequest(std::int32_t request_id) override;
  std::vector<std::string> ResolveHost(std::string_view host) override;

  // Addresses a UDP socket can connect() to (a route exists), in order; each other one is
  // logged at warn level.
  static std::vector<std::string> FilterUsableIPv4(const std::vector<std::string>& addresses,
                                                   std::string_view host);
  // TXT strings in record order, to a list for publishing and from a resolver's list.
  static AvahiStringList* TxtToAvahi(const std::vector<std::string>& strings);
  static std::vector<std::string> TxtFromAvahi(AvahiStringList* list);

 private:
  using Callbacks = mDNSCallbacks;
  struct Request {
    mDNSRequestKind kind = mDNSRequestKind::None;
    std::shared_ptr<Callbacks> callbacks;
  };
  // A live announcement, by instance name; its group is recreated after a daemon restart.
  struct Service {
    AvahiMDNSService* owner = nullptr;
    std::string name;           // zelko-1f3a9c
    std::string type;           // _grpc._tcp
    std::string instance_name;  // zelko-1f3a9c._grpc._tcp.local
    std::uint16_t port = 0;
    std::vector<std::string> txt;
    std::int32_t request_id = 0;  // 0 once its completion has been delivered
    AvahiEntryGroup* group = nullptr;
  };
  // A live browse; its browser is recreated after a daemon restart.
  struct Browse {
    AvahiMDNSService* owner = nullptr;
    std::int32_t request_id = 0;
    std::string type;
    std::string query_name;  // _grpc._tcp.local
    AvahiServiceBrowser* browser = nullptr;
  };
  struct Resolution {
    AvahiMDNSService* owner = nullptr;
    std::int32_t request_id = 0;
    std::string instance_name;  // its key in resolving_names_
    AvahiServiceResolver* resolver = nullptr;
  };
  struct HostLookup;

  // Everything below "Avahi thread state" is touched only with the poll lock held (or on
  // the Avahi thread, which holds it while it runs callbacks).
  class PollLock;

  int PublishInternal(Service& service);
  int BrowseInternal(Browse& browse);
  void DropAvahiObjectsInternal();
  void RestoreInternal();
  void ConnectInternal();
  void Dispatch(std::function<void()> task);
  // Dispatch for a found answer: refused while kMaxPendingAnswers are waiting or running.
  bool DispatchAnswer(std::function<void()> task);
  void FreeResolutionInternal(Resolution* resolution);

  static void _ClientCallback(AvahiClient* client, AvahiClientState state, void* userdata);
  static void _EntryGroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state,
                                  void* userdata);
  static void _BrowseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                              AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                              const char* type, const char* domain, AvahiLookupResultFlags flags,
                              void* userdata);
  static void _ResolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                               AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                               const char* type, const char* domain, const char* host_name,
                               const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                               AvahiLookupResultFlags flags, void* userdata);
  static void _HostNameCallback(AvahiHostNameResolver* resolver, AvahiIfIndex interface,
                                AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                                const AvahiAddress* address, AvahiLookupResultFlags flags,
                                void* userdata);
  static void _ReconnectCallback(AvahiTimeout* timeout, void* userdata);

  mDNSRequestTable<Request> requests_;

  std::mutex dispatch_mutex_;
  bool dispatch_open_ = true;
  std::unique_ptr<ThreadPool> dispatch_;

  std::atomic<bool> stopping_{false};

  std::atomic<std::size_t> pending_answers_{0};
  LogBudget dropped_answers_log_;

  // Addresses the service resolver saw per host name: a fallback when the host lookup
  // itself finds nothing in time.
  AddressHints address_hints_{kMaxAddressHints};
  // Instance names being resolved now.
  InFlightSet<std::string> resolving_names_{kMaxConcurrentResolves};

  AvahiThreadedPoll* poll_ = nullptr;
  // Avahi thread state.
  AvahiClient* client_ = nullptr;
  bool client_running_ = false;
  bool daemon_lost_ = false;
  AvahiTimeout* reconnect_timer_ = nullptr;
  bool unreachable_reported_ = false;  // Avahi thread only
  std::map<std::string, std::unique_ptr<Service>> services_;
  std::map<std::int32_t, std::unique_ptr<Browse>> browses_;
  std::set<Resolution*> resolutions_;
  std::set<HostLookup*> host_lookups_;
};

}  // namespace zelko
