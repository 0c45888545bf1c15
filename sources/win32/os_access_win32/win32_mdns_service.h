#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/mdns_service.h"

namespace zelko {

// DNS-SD over the Windows DNS API (dnsapi.dll). The service functions are looked up when the
// adapter is built: a system without them (Windows before 10, Wine) gets an adapter that logs
// that discovery is unavailable and finds nothing, while the rest of the program works.
class Win32mDNSService : public mDNSService {
 public:
  Win32mDNSService();
  ~Win32mDNSService() override;

  std::int32_t RegisterService(std::string_view name, std::string_view service_type,
                               std::string_view protocol, std::uint16_t port,
                               bool register_service, mDNSProperties properties,
                               mDNSRegisteredCallable on_registered) override;
  std::int32_t StartDiscover(std::string_view required_prefix, std::string_view service_type,
                             std::string_view protocol, mDNSFoundCallable on_found) override;
  void CancelRequest(std::int32_t request_id) override;
  std::vector<std::string> ResolveHost(std::string_view host) override;
};

}  // namespace zelko
