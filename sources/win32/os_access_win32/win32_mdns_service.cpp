#include "win32/os_access_win32/win32_mdns_service.h"

namespace zelko {

Win32mDNSService::Win32mDNSService() = default;
Win32mDNSService::~Win32mDNSService() = default;

std::int32_t Win32mDNSService::RegisterService(std::string_view, std::string_view,
                                               std::string_view, std::uint16_t, bool,
                                               mDNSProperties, mDNSRegisteredCallable) {
  return 0;
}

std::int32_t Win32mDNSService::StartDiscover(std::string_view, std::string_view,
                                             std::string_view, mDNSFoundCallable) {
  return 0;
}

void Win32mDNSService::CancelRequest(std::int32_t) {}

std::vector<std::string> Win32mDNSService::ResolveHost(std::string_view) { return {}; }

}  // namespace zelko
