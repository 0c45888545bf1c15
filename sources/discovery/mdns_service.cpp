/*
 * Forwards each request to the one adapter installed for the process. InstallmDNSService has to
 * run first: without an adapter a request logs an error and returns 0, an empty list or nothing.
 * The adapter is held as a plain pointer and never deleted here, so its owner must keep it alive
 * while calls can reach it.
 */
#include "discovery/mdns_service.h"

#include <atomic>

#include "common/logging.h"

namespace zelko {

namespace {
std::atomic<mDNSService*> g_service{nullptr};

// Loads the pointer once per call, so the null test and the use see the same adapter even if
// another is installed meanwhile.
mDNSService* Installed(const char* operation) {
  mDNSService* service = g_service.load(std::memory_order_acquire);
  if (service == nullptr) LOG_ERROR("mDNS: {} without a DNS-SD adapter", operation);
  return service;
}
}  // namespace

void InstallmDNSService(mDNSService* service) {
  // Release pairs with the acquire load in Installed: a thread that sees the pointer also sees
  // what was written to the adapter before it was installed.
  g_service.store(service, std::memory_order_release);
}

std::int32_t mDNSRegisterService(std::string_view name, std::string_view service_type,
                                 std::string_view protocol, std::uint16_t port,
                                 bool register_service, mDNSProperties properties,
                                 mDNSRegisteredCallable on_registered) {
  mDNSService* service = Installed("mDNSRegisterService");
  if (service == nullptr) return 0;
  return service->RegisterService(name, service_type, protocol, port, register_service,
                                  std::move(properties), std::move(on_registered));
}

std::int32_t mDNSStartDiscover(std::string_view required_prefix, std::string_view service_type,
                               std::string_view protocol, mDNSFoundCallable on_found) {
  mDNSService* service = Installed("mDNSStartDiscover");
  if (service == nullptr) return 0;
  return service->StartDiscover(required_prefix, service_type, protocol, std::move(on_found));
}

void mDNSCancelRequest(std::int32_t request_id) {
  if (mDNSService* service = Installed("mDNSCancelRequest")) service->CancelRequest(request_id);
}

std::vector<std::string> mDNSHelperResolveHost(std::string_view host) {
  mDNSService* service = Installed("mDNSHelperResolveHost");
  if (service == nullptr) return {};
  return service->ResolveHost(host);
}

}  // namespace zelko
