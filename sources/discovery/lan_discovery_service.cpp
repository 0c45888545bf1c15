#include "discovery/lan_discovery_service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <string_view>

#include "common/logging.h"
#include "common/text.h"
#include "config/config_manager.h"
#include "sync/peer_directory.h"
#include "sync/pin_token.h"

namespace zelko {

namespace {

constexpr std::string_view kPrefix = LanDiscoveryService::kInstancePrefix;

// The hexadecimal digits after the prefix, up to the first character that is not one
// (normally the "." before the service type). 0 when there are none or they overflow.
std::uint64_t ParsePeerId(std::string_view instance_name) {
  const std::string_view rest = instance_name.substr(kPrefix.size());
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id, 16);
  (void)end;
  return error == std::errc() ? id : 0;
}

}  // namespace

LanDiscoveryService::LanDiscoveryService(PeerDirectory& directory, ConfigManager& config)
    : LanDiscoveryService(directory, [&config] { return config.GetCode(); }) {}

LanDiscoveryService::LanDiscoveryService(PeerDirectory& directory, PinGetter pin_getter)
    : directory_(directory), pin_getter_(std::move(pin_getter)) {}

bool LanDiscoveryService::Start() {
  std::lock_guard lock(mutex_);
  if (registered_) return true;
  pin_ = pin_getter_();
  if (pin_.empty() || !directory_.IsRunning()) return false;
  if (!RegisterInternal(true)) return false;
  ProbeAndScanDiscoveryInternal();
  return true;
}

void LanDiscoveryService::Stop() {
  std::lock_guard lock(mutex_);
  if (registered_) RegisterInternal(false);
  if (discovering_) {
    mDNSCancelRequest(browse_request_id_);
    browse_request_id_ = 0;
  }
}

bool LanDiscoveryService::RegisterInternal(bool register_service) {
  const std::string name = fmt::format("{}{:x}", kPrefix, directory_.GetSelfPeerId());
  mDNSProperties properties;
  if (register_service) {
    properties.emplace_back(kGroupKey, MakePinToken(pin_, kGroupSaltShortest, kGroupSaltBound));
  }
  LOG_INFO("LDS: try to {} service {}", register_service ? "register" : "deregister", name);
  const std::int32_t id = mDNSRegisterService(
      name, kServiceType, kProtocol, directory_.GetServerPort(), register_service,
      std::move(properties), [this, register_service](const mDNSRegisteredService& service) {
        OnRegistered(service, register_service);
      });
  return id != 0;
}

void LanDiscoveryService::ProbeAndScanDiscoveryInternal() {
  if (discovering_) return;
  LOG_INFO("LDS: try to start disocvering service whose name start with {}", kPrefix);
  const std::int32_t id =
      mDNSStartDiscover(kPrefix, kServiceType, kProtocol,
                        [this](const mDNSFoundService& service) { OnFound(service); });
  if (id != 0) {
    discovering_ = true;
    browse_request_id_ = id;
  }
}

void LanDiscoveryService::OnRegistered(const mDNSRegisteredService& service, bool register_flag) {
  LOG_INFO("LDS: registered service {}", service.instance_name);
  std::lock_guard lock(mutex_);
  registered_ = register_flag;
}

void LanDiscoveryService::OnFound(const mDNSFoundService& service) {
  LOG_INFO("LDS: discover a service {} ({}:{})", service.instance_name, service.host_name,
           service.port);
  if (service.host_name.empty() || service.port == 0 || service.instance_name.empty()) return;
  if (!StartsWithIgnoreCase(service.instance_name, kPrefix)) return;
  const std::uint64_t peer_id = ParsePeerId(service.instance_name);
  if (peer_id == 0) return;

  // Copied under the lock: a second Start before the announcement is confirmed rewrites it
  // while the browse of the first is already delivering answers.
  std::string pin;
  {
    std::lock_guard lock(mutex_);
    pin = pin_;
  }
  bool matched = false;
  for (const auto& [key, value] : service.properties) {
    if (EqualsIgnoreCase(key, kGroupKey) && VerifyPinToken(pin, value)) {
      matched = true;
      break;
    }
  }
  if (!matched) {
    LOG_WARN("LDS: found an peer {:x}, but group not matched!", peer_id);
    return;
  }

  LOG_INFO("LDS: found an peer {:x} -> {}", peer_id, service.host_name);
  const std::vector<std::string> addresses = mDNSHelperResolveHost(service.host_name);
  if (addresses.empty()) {
    LOG_WARN("LDS: found an peer {:x}, but host {} is unreachable!", peer_id, service.host_name);
    return;
  }
  LOG_INFO("LDS: will sync with peer {:x}\nresolve:{}=>{}\nuse: {}:{}", peer_id, service.host_name,
           addresses, addresses.front(), service.port);
  directory_.NotifyNewPeerFound(peer_id, addresses.front(), service.port, kReportSource);
}

}  // namespace zelko
