#include "linux/os_access_linux/avahi_mdns_service.h"

#include <arpa/inet.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/timeval.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>

#include "common/logging.h"
#include "common/one_shot.h"
#include "discovery/mdns_answer.h"

namespace zelko {

namespace {

constexpr unsigned kDispatchWorkers = 4;
// Avahi's own resolvers give up after about 5 s; this only bounds a lookup whose daemon
// vanished mid-way.
constexpr auto kHostLookupTimeout = std::chrono::milliseconds(6000);
constexpr long kReconnectIntervalMs = 2000;
constexpr std::uint16_t kProbePort = 9;  // any port: a UDP connect() sends nothing
// Dropped answers are a sign of a flood: said now and then, not once per answer.
constexpr std::size_t kDroppedLineBurst = 5;
constexpr auto kDroppedLineWindow = std::chrono::minutes(1);

bool IsIPv4Literal(std::string_view text) {
  in_addr address{};
  return inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

bool HasRouteTo(const std::string& address) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kProbePort);
  if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
  close(fd);
  return ok;
}

std::string AddressText(const AvahiAddress* address) {
  if (address == nullptr || address->proto != AVAHI_PROTO_INET) return {};
  char text[AVAHI_ADDRESS_STR_MAX] = {};
  return avahi_address_snprint(text, sizeof text, address) ? std::string(text) : std::string();
}

}  // namespace

// One blocking host lookup: the caller waits on it, the Avahi thread fills it in.
struct AvahiMDNSService::HostLookup {
  AvahiHostNameResolver* resolver = nullptr;  // under the poll lock
  OneShot<std::string> address;               // empty: not found

  void Finish(std::string found) { address.Set(std::move(found)); }
};

// Takes the poll lock for calls from the program's threads. Never used on the Avahi thread
// (it already holds the lock while it runs callbacks); user callables run on the dispatch
// pool, so a callable calling back into the adapter is fine.
class AvahiMDNSService::PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

AvahiMDNSService::AvahiMDNSService()
    : dispatch_(std::make_unique<ThreadPool>(kDispatchWorkers)),
      dropped_answers_log_(kDroppedLineBurst, kDroppedLineWindow) {
  poll_ = avahi_threaded_poll_new();
  if (poll_ == nullptr) {
    LOG_ERROR("mDNS: cannot create the Avahi event loop");
    return;
  }
  ConnectInternal();  // before the loop runs, so no lock is needed yet
  if (avahi_threaded_poll_start(poll_) < 0) LOG_ERROR("mDNS: cannot start the Avahi event loop");
}

AvahiMDNSService::~AvahiMDNSService() {
  stopping_ = true;
  if (poll_ != nullptr) {
    PollLock lock(poll_);
    for (HostLookup* lookup : host_lookups_) lookup->Finish({});
  }
  {
    std::lock_guard lock(dispatch_mutex_);
    dispatch_open_ = false;
  }
  // Runs what is queued (each task sees stopping_ and returns) and joins the workers.
  dispatch_.reset();
  if (poll_ == nullptr) return;
  avahi_threaded_poll_stop(poll_);
  if (client_ != nullptr) avahi_client_free(client_);  // frees its groups, browsers, resolvers
  for (Resolution* resolution : resolutions_) {
    resolving_names_.End(resolution->instance_name);
    delete resolution;
  }
  resolutions_.clear();
  if (reconnect_timer_ != nullptr) avahi_threaded_poll_get(poll_)->timeout_free(reconnect_timer_);
  avahi_threaded_poll_free(poll_);
}

void AvahiMDNSService::ConnectInternal() {
  int error = 0;
  client_running_ = false;
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                             &AvahiMDNSService::_ClientCallback, this, &error);
  if (client_ != nullptr) {
    unreachable_reported_ = false;
    return;
  }
  // Without a system bus even NO_FAIL gives up; keep trying, as the daemon would be retried.
  // Said once per outage: the retries would otherwise fill the log.
  if (!unreachable_reported_) {
    LOG_ERROR("mDNS: cannot reach avahi-daemon: {}; retrying", avahi_strerror(error));
    unreachable_reported_ = true;
  }
  timeval when{};
  avahi_elapse_time(&when, kReconnectIntervalMs, 0);
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  if (reconnect_timer_ == nullptr) {
    reconnect_timer_ = api->timeout_new(api, &when, &AvahiMDNSService::_ReconnectCallback, this);
  } else {
    api->timeout_update(reconnect_timer_, &when);
  }
}

void AvahiMDNSService::_ReconnectCallback(AvahiTimeout* timeout, void* userdata) {
  auto* self = static_cast<AvahiMDNSService*>(userdata);
  avahi_threaded_poll_get(self->poll_)->timeout_update(timeout, nullptr);
  if (self->client_ != nullptr) {
    self->DropAvahiObjectsInternal();
    avahi_client_free(self->client_);
    self->client_ = nullptr;
  }
  self->ConnectInternal();
}

void AvahiMDNSService::Dispatch(std::function<void()> task) {
  std::lock_guard lock(dispatch_mutex_);
  if (!dispatch_open_) return;
  dispatch_->enqueue(std::move(task));
}

bool AvahiMDNSService::DispatchAnswer(std::function<void()> task) {
  // Counted from queuing to the end of the run: a worker blocked in a host lookup still holds
  // its place, so the queue behind four blocked workers stays short.
  if (pending_answers_.fetch_add(1) >= kMaxPendingAnswers) {
    pending_answers_.fetch_sub(1);
    return false;
  }
  Dispatch([this, task = std::move(task)] {
    task();
    pending_answers_.fetch_sub(1);
  });
  return true;
}

void AvahiMDNSService::FreeResolutionInternal(Resolution* resolution) {
  resolving_names_.End(resolution->instance_name);
  resolutions_.erase(resolution);
  delete resolution;
}

// ---- Client state ----------------------------------------------------------------------

void AvahiMDNSService::_ClientCallback(AvahiClient* client, AvahiClientState state,
                                       void* userdata) {
  auto* self = static_cast<AvahiMDNSService*>(userdata);
  self->client_ = client;  // also called from inside avahi_client_new, before it returns
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      self->client_running_ = true;
      self->RestoreInternal();
      break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
      // The daemon is (re)establishing its host name; our records go back up once it runs.
      self->client_running_ = false;
      for (auto& [name, service] : self->services_) {
        if (service->group != nullptr) avahi_entry_group_reset(service->group);
      }
      break;
    case AVAHI_CLIENT_CONNECTING:
      if (!self->daemon_lost_) {
        LOG_WARN("mDNS: avahi-daemon is not running; waiting for it to start");
      }
      self->client_running_ = false;
      self->daemon_lost_ = true;
      self->DropAvahiObjectsInternal();
      break;
    case AVAHI_CLIENT_FAILURE: {
      LOG_ERROR("mDNS: avahi client failed: {}; reconnecting",
                avahi_strerror(avahi_client_errno(client)));
      self->client_running_ = false;
      self->daemon_lost_ = true;
      self->DropAvahiObjectsInternal();
      // The client cannot be freed inside its own callback: do it from a timer.
      timeval when{};
      avahi_elapse_time(&when, kReconnectIntervalMs, 0);
      const AvahiPoll* api = avahi_threaded_poll_get(self->poll_);
      if (self->reconnect_timer_ == nullptr) {
        self->reconnect_timer_ =
            api->timeout_new(api, &when, &AvahiMDNSService::_ReconnectCallback, self);
      } else {
        api->timeout_update(self->reconnect_timer_, &when);
      }
      break;
    }
  }
}

// Objects of a vanished daemon are dead: forget them, keep what they stood for.
void AvahiMDNSService::DropAvahiObjectsInternal() {
  for (auto& [name, service] : services_) {
    if (service->group != nullptr) avahi_entry_group_free(service->group);
    service->group = nullptr;
  }
  for (auto& [id, browse] : browses_) {
    if (browse->browser != nullptr) avahi_service_browser_free(browse->browser);
    browse->browser = nullptr;
  }
  for (Resolution* resolution : resolutions_) {
    avahi_service_resolver_free(resolution->resolver);
    resolving_names_.End(resolution->instance_name);
    delete resolution;
  }
  resolutions_.clear();
  for (HostLookup* lookup : host_lookups_) {
    if (lookup->resolver != nullptr) avahi_host_name_resolver_free(lookup->resolver);
    lookup->resolver = nullptr;
    lookup->Finish({});
  }
}

void AvahiMDNSService::RestoreInternal() {
  const bool was_lost = daemon_lost_;
  daemon_lost_ = false;
  std::size_t announced = 0;
  std::size_t browsing = 0;
  for (auto& [name, service] : services_) {
    if (service->group == nullptr ||
        avahi_entry_group_get_state(service->group) == AVAHI_ENTRY_GROUP_UNCOMMITED) {
      PublishInternal(*service);
      ++announced;
    }
  }
  for (auto& [id, browse] : browses_) {
    if (browse->browser == nullptr) {
      BrowseInternal(*browse);
      ++browsing;
    }
  }
  if (was_lost) {
    LOG_INFO(
        "mDNS: avahi-daemon is running again: announced {} services again, restarted {} "
        "browses",
        announced, browsing);
  }
}

// ---- Registration ----------------------------------------------------------------------

int AvahiMDNSService::PublishInternal(Service& service) {
  if (client_ == nullptr || !client_running_) return AVAHI_OK;  // published once it runs
  if (service.group == nullptr) {
    service.group =
        avahi_entry_group_new(client_, &AvahiMDNSService::_EntryGroupCallback, &service);
    if (service.group == nullptr) return avahi_client_errno(client_);
  } else {
    avahi_entry_group_reset(service.group);
  }
  AvahiStringList* txt = TxtToAvahi(service.txt);
  int result = avahi_entry_group_add_service_strlst(
      service.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
      service.name.c_str(), service.type.c_str(), nullptr, nullptr, service.port, txt);
  avahi_string_list_free(txt);
  if (result == AVAHI_OK) result = avahi_entry_group_commit(service.group);
  if (result != AVAHI_OK) {
    avahi_entry_group_free(service.group);
    service.group = nullptr;
  }
  return result;
}

std::int32_t AvahiMDNSService::RegisterService(std::string_view name, std::string_view service_type,
                                               std::string_view protocol, std::uint16_t port,
                                               bool register_service, mDNSProperties properties,
                                               mDNSRegisteredCallable on_registered) {
  const std::string instance_name = FormatInstanceName(name, service_type, protocol);
  if (poll_ == nullptr) return 0;

  if (!register_service) {
    int result = AVAHI_ERR_NOT_FOUND;
    {
      PollLock lock(poll_);
      auto it = services_.find(instance_name);
      if (it != services_.end()) {
        // Freeing the group makes the daemon send the goodbye for it.
        if (it->second->group != nullptr) avahi_entry_group_free(it->second->group);
        requests_.RemoveRequest(it->second->request_id);
        services_.erase(it);
        result = AVAHI_OK;
      }
    }
    LOG_INFO("mDNS: {} service {}, result {}", "deregister", instance_name, result);
    return 0;
  }

  const std::int32_t id = requests_.AllocateRequestId();
  if (!ValidateProperties(properties)) {
    requests_.RemoveRequest(id);
    return 0;
  }
  auto callbacks = std::make_shared<Callbacks>();
  callbacks->on_registered = std::move(on_registered);
  requests_.StoreRequest(id, {mDNSRequestKind::Register, callbacks});

  auto service = std::make_unique<Service>();
  service->owner = this;
  service->name = std::string(name);
  service->type = FormatServiceType(service_type, protocol);
  service->instance_name = instance_name;
  service->port = port;
  service->txt = PropertiesToTxtStrings(properties);
  service->request_id = id;

  int result;
  bool waiting_for_daemon;
  {
    PollLock lock(poll_);
    // Announcing a name again replaces the earlier announcement (and its pending completion).
    if (auto it = services_.find(instance_name); it != services_.end()) {
      if (it->second->group != nullptr) avahi_entry_group_free(it->second->group);
      requests_.RemoveRequest(it->second->request_id);
      services_.erase(it);
    }
    waiting_for_daemon = client_ == nullptr || !client_running_;
    result = PublishInternal(*service);
    if (result == AVAHI_OK) services_.emplace(instance_name, std::move(service));
  }
  LOG_INFO("mDNS: {} service {}, result {}", "register", instance_name, result);
  if (result != AVAHI_OK) {
    LOG_ERROR("mDNS: cannot announce {}: {}", instance_name, avahi_strerror(result));
    requests_.RemoveRequest(id);
    return 0;
  }
  if (waiting_for_daemon) {
    LOG_WARN("mDNS: avahi-daemon is not running; {} is announced once it starts", instance_name);
  }
  return id;
}

void AvahiMDNSService::_EntryGroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state,
                                           void* userdata) {
  auto* service = static_cast<Service*>(userdata);
  AvahiMDNSService* self = service->owner;
  if (state != AVAHI_ENTRY_GROUP_ESTABLISHED && state != AVAHI_ENTRY_GROUP_COLLISION &&
      state != AVAHI_ENTRY_GROUP_FAILURE) {
    return;
  }
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    LOG_ERROR("mDNS: service {} collides with another computer's", service->instance_name);
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    LOG_ERROR("mDNS: announcing {} failed: {}", service->instance_name,
              avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
  } else if (service->request_id == 0) {
    LOG_INFO("mDNS: service {} announced again", service->instance_name);
  }
  // The caller learns of the finished registration once, whatever its outcome.
  const std::int32_t id = service->request_id;
  service->request_id = 0;
  if (id == 0) return;
  std::optional<Request> request = self->requests_.TakeRequest(id);
  if (!request || !request->callbacks || !request->callbacks->on_registered) return;
  mDNSRegisteredService registered{id, service->instance_name};
  self->Dispatch([self, callbacks = request->callbacks, registered = std::move(registered)] {
    if (!self->stopping_) callbacks->on_registered(registered);
  });
}

// ---- Browsing --------------------------------------------------------------------------

int AvahiMDNSService::BrowseInternal(Browse& browse) {
  if (client_ == nullptr || !client_running_) return AVAHI_OK;  // started once it runs
  // IPv4 only: one answer per announcement and interface, and peers are reached over IPv4.
  browse.browser = avahi_service_browser_new(
      client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, browse.type.c_str(), nullptr,
      static_cast<AvahiLookupFlags>(0), &AvahiMDNSService::_BrowseCallback, &browse);
  return browse.browser != nullptr ? AVAHI_OK : avahi_client_errno(client_);
}

std::int32_t AvahiMDNSService::StartDiscover(std::string_view required_prefix,
                                             std::string_view service_type,
                                             std::string_view protocol,
                                             mDNSFoundCallable on_found) {
  if (poll_ == nullptr) return 0;
  const std::int32_t id = requests_.AllocateRequestId();
  auto callbacks = std::make_shared<Callbacks>();
  callbacks->on_found = std::move(on_found);
  callbacks->required_prefix = std::string(required_prefix);
  requests_.StoreRequest(id, {mDNSRequestKind::Browse, callbacks});

  auto browse = std::make_unique<Browse>();
  browse->owner = this;
  browse->request_id = id;
  browse->type = FormatServiceType(service_type, protocol);
  browse->query_name = FormatBrowseName(service_type, protocol);
  const std::string query_name = browse->query_name;

  int result;
  {
    PollLock lock(poll_);
    result = BrowseInternal(*browse);
    if (result == AVAHI_OK) browses_.emplace(id, std::move(browse));
  }
  LOG_INFO("mDNS: browser service {}, result {}", query_name, result);
  if (result != AVAHI_OK) {
    requests_.RemoveRequest(id);
    return 0;
  }
  return id;
}

void AvahiMDNSService::_BrowseCallback(AvahiServiceBrowser* /*browser*/, AvahiIfIndex interface,
                                       AvahiProtocol protocol, AvahiBrowserEvent event,
                                       const char* name, const char* type, const char* domain,
                                       AvahiLookupResultFlags flags, void* userdata) {
  auto* browse = static_cast<Browse*>(userdata);
  AvahiMDNSService* self = browse->owner;
  switch (event) {
    case AVAHI_BROWSER_FAILURE:
      LOG_ERROR("mDNS: browse of {} failed: {}", browse->query_name,
                avahi_strerror(avahi_client_errno(self->client_)));
      return;
    case AVAHI_BROWSER_REMOVE: {
      // Any host's service, before any proof: not worth an info line each.
      const std::string gone =
          fmt::format("{}.{}.{}", name ? name : "", type ? type : "", domain ? domain : "");
      LOG_DEBUG("mDNS: service {:?} went away", gone);
      self->address_hints_.ForgetInstance(gone);
      return;
    }
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      return;
    case AVAHI_BROWSER_NEW:
      break;
  }
  const std::optional<Request> request = self->requests_.FindRequest(browse->request_id);
  if (!request || !request->callbacks) return;
  if (name == nullptr || type == nullptr || domain == nullptr) return;
  const std::string instance_name = fmt::format("{}.{}.{}", name, type, domain);
  if (instance_name.size() > kMaxDnsNameBytes) return;
  if (!PassesRequiredPrefix(instance_name, request->callbacks->required_prefix)) return;
  // Announced by this computer (by any program on it, this one included): not a peer. The
  // daemon knows its own records, whatever host name or address they carry.
  if (flags & AVAHI_LOOKUP_RESULT_LOCAL) return;

  // One resolution per name at a time (the same name on two interfaces is one peer), and a
  // bounded number in all: each holds a resolver in the daemon for up to its time-out.
  if (!self->resolving_names_.TryBegin(instance_name)) {
    LOG_DEBUG("mDNS: {:?} is being resolved already, or too many are", instance_name);
    return;
  }
  auto* resolution = new Resolution{self, browse->request_id, instance_name, nullptr};
  resolution->resolver = avahi_service_resolver_new(
      self->client_, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
      static_cast<AvahiLookupFlags>(0), &AvahiMDNSService::_ResolveCallback, resolution);
  if (resolution->resolver == nullptr) {
    LOG_ERROR("mDNS: cannot resolve {:?}: {}", instance_name,
              avahi_strerror(avahi_client_errno(self->client_)));
    self->resolving_names_.End(instance_name);
    delete resolution;
    return;
  }
  self->resolutions_.insert(resolution);
}

void AvahiMDNSService::_ResolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex /*interface*/,
                                        AvahiProtocol /*protocol*/, AvahiResolverEvent event,
                                        const char* name, const char* type, const char* domain,
                                        const char* host_name, const AvahiAddress* address,
                                        uint16_t port, AvahiStringList* txt,
                                        AvahiLookupResultFlags flags, void* userdata) {
  auto* resolution = static_cast<Resolution*>(userdata);
  AvahiMDNSService* self = resolution->owner;
  const std::int32_t id = resolution->request_id;
  self->FreeResolutionInternal(resolution);

  const std::string instance_name =
      fmt::format("{}.{}.{}", name ? name : "", type ? type : "", domain ? domain : "");
  if (event != AVAHI_RESOLVER_FOUND) {
    // A service that vanished before it was resolved, from any host: debug only.
    LOG_DEBUG("mDNS: cannot resolve service {:?}: {}", instance_name,
              avahi_strerror(avahi_client_errno(avahi_service_resolver_get_client(resolver))));
    avahi_service_resolver_free(resolver);
    return;
  }
  mDNSFoundService found;
  found.request_id = id;
  found.instance_name = instance_name;
  found.host_name = host_name ? host_name : "";
  found.port = port;
  // Avahi does not report the SRV priority and weight; they stay 0.
  found.properties = ParseTxtStrings(TxtFromAvahi(txt));
  const std::string address_text = AddressText(address);
  avahi_service_resolver_free(resolver);

  if ((flags & AVAHI_LOOKUP_RESULT_LOCAL) || name == nullptr || found.host_name.empty() ||
      found.port == 0 || !IsWithinAnswerBounds(found)) {
    return;
  }
  if (!address_text.empty()) {
    self->address_hints_.Remember(found.host_name, address_text, instance_name);
  }
  const bool queued = self->DispatchAnswer([self, found = std::move(found)] {
    if (self->stopping_) return;
    // Answers of a browse cancelled meanwhile do nothing.
    const std::optional<Request> request = self->requests_.FindRequest(found.request_id);
    if (!request || !request->callbacks || !request->callbacks->on_found) return;
    request->callbacks->on_found(found);
  });
  if (!queued) {
    const LogBudget::Grant grant = self->dropped_answers_log_.Take();
    if (grant.log) {
      LOG_WARN("mDNS: {} answers are waiting already; {:?} dropped (and {} before it)",
               kMaxPendingAnswers, instance_name, grant.suppressed);
    }
  }
}

// ---- Cancelling ------------------------------------------------------------------------

void AvahiMDNSService::CancelRequest(std::int32_t request_id) {
  const std::optional<Request> request = requests_.TakeRequest(request_id);
  if (!request || poll_ == nullptr) return;
  PollLock lock(poll_);
  if (request->kind == mDNSRequestKind::Browse) {
    auto it = browses_.find(request_id);
    if (it == browses_.end()) return;
    if (it->second->browser != nullptr) avahi_service_browser_free(it->second->browser);
    // Resolutions under way find no request when they finish.
    browses_.erase(it);
  } else if (request->kind == mDNSRequestKind::Register) {
    for (auto it = services_.begin(); it != services_.end(); ++it) {
      if (it->second->request_id != request_id) continue;
      if (it->second->group != nullptr) avahi_entry_group_free(it->second->group);
      services_.erase(it);
      break;
    }
  }
}

// ---- Host resolution -------------------------------------------------------------------

void AvahiMDNSService::_HostNameCallback(AvahiHostNameResolver* resolver,
                                         AvahiIfIndex /*interface*/, AvahiProtocol /*protocol*/,
                                         AvahiResolverEvent event, const char* /*name*/,
                                         const AvahiAddress* address,
                                         AvahiLookupResultFlags /*flags*/, void* userdata) {
  auto* lookup = static_cast<HostLookup*>(userdata);
  lookup->resolver = nullptr;
  avahi_host_name_resolver_free(resolver);
  lookup->Finish(event == AVAHI_RESOLVER_FOUND ? AddressText(address) : std::string());
}

std::vector<std::string> AvahiMDNSService::ResolveHost(std::string_view host) {
  const std::string host_name(host);
  if (IsIPv4Literal(host_name)) return FilterUsableIPv4({host_name}, host_name);
  if (poll_ == nullptr || stopping_) return {};

  HostLookup lookup;
  {
    PollLock lock(poll_);
    if (client_ != nullptr && client_running_) {
      lookup.resolver = avahi_host_name_resolver_new(
          client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, host_name.c_str(), AVAHI_PROTO_INET,
          static_cast<AvahiLookupFlags>(0), &AvahiMDNSService::_HostNameCallback, &lookup);
    }
    if (lookup.resolver != nullptr) {
      host_lookups_.insert(&lookup);
    } else {
      lookup.Finish({});
    }
  }
  // An answer that comes in after the time-out but before the resolver is freed still counts.
  lookup.address.WaitUntilSet(std::chrono::steady_clock::now() + kHostLookupTimeout);
  {
    PollLock lock(poll_);
    if (lookup.resolver != nullptr) avahi_host_name_resolver_free(lookup.resolver);
    lookup.resolver = nullptr;
    host_lookups_.erase(&lookup);
  }

  std::vector<std::string> candidates;
  if (const std::string* address = lookup.address.Abandon(); address && !address->empty()) {
    candidates.push_back(*address);
  }
  if (const std::optional<std::string> hint = address_hints_.Find(host_name);
      hint && (candidates.empty() || candidates.front() != *hint)) {
    candidates.push_back(*hint);
  }
  return FilterUsableIPv4(candidates, host_name);
}

std::vector<std::string> AvahiMDNSService::FilterUsableIPv4(
    const std::vector<std::string>& addresses, std::string_view host) {
  return FilterRoutableIPv4(addresses, host, &HasRouteTo);
}

// ---- TXT ------------------------------------------------------------------------------

AvahiStringList* AvahiMDNSService::TxtToAvahi(const std::vector<std::string>& strings) {
  AvahiStringList* list = nullptr;
  // Each add prepends and the record is written from the last added backwards, so adding in
  // order keeps the record in order (as avahi-publish does with its arguments).
  for (const auto& text : strings) {
    list = avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t*>(text.data()),
                                           text.size());
  }
  return list;
}

std::vector<std::string> AvahiMDNSService::TxtFromAvahi(AvahiStringList* list) {
  // The client library hands resolved TXT strings over in record order (checked against the
  // packets on the wire), unlike avahi_string_list_parse, which builds its lists last first.
  // Only as many as the answer rules look at: a record can hold thousands of short strings.
  std::vector<std::string> strings;
  for (AvahiStringList* item = list; item != nullptr && strings.size() < kMaxTxtStrings;
       item = avahi_string_list_get_next(item)) {
    strings.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                         avahi_string_list_get_size(item));
  }
  return strings;
}

}  // namespace zelko
