#include "discovery/lan_discovery_service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/rand.h>

#include <chrono>
#include <random>
#include <string_view>

#include "common/logging.h"
#include "common/text.h"
#include "config/config_manager.h"
#include "discovery/mdns_answer.h"
#include "discovery/peer_directory.h"
#include "discovery/pin_token.h"

namespace zelko {

namespace {

constexpr std::string_view kPrefix = LanDiscoveryService::kInstancePrefix;

// Any host on the LAN can send answers with a foreign PIN as often as it likes.
constexpr std::size_t kMismatchLineBurst = 10;
constexpr auto kMismatchLineWindow = std::chrono::minutes(1);

// What the announcement's "group" is made from when it must not prove the PIN: a token of the
// same shape over 32 random bytes, new at every announcement, which verifies against no PIN.
std::string RandomSecret() {
  std::string secret(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()),
                 static_cast<int>(secret.size())) != 1) {
    std::random_device device;
    for (char& c : secret) c = static_cast<char>(device());
  }
  return secret;
}

}  // namespace

LanDiscoveryService::LanDiscoveryService(mDNSService& mdns, PeerDirectory& directory,
                                         ConfigManager& config)
    : LanDiscoveryService(
          mdns, directory, [&config] { return config.GetCode(); },
          [&config] { return config.GetLinkUnverified(); }) {}

LanDiscoveryService::LanDiscoveryService(mDNSService& mdns, PeerDirectory& directory,
                                         PinGetter pin_getter, FlagGetter link_unverified)
    : mdns_(mdns),
      directory_(directory),
      pin_getter_(std::move(pin_getter)),
      link_unverified_(std::move(link_unverified)),
      resolving_(kMaxPendingAnswers),
      mismatch_log_(kMismatchLineBurst, kMismatchLineWindow) {}

bool LanDiscoveryService::Start() {
  std::lock_guard lock(mutex_);
  if (registered_) return true;
  pin_ = pin_getter_();
  announce_proof_ = link_unverified_ && link_unverified_();
  if (pin_.empty() || !directory_.IsRunning()) return false;
  if (!RegisterInternal(true)) return false;
  ProbeAndScanDiscoveryInternal();
  return true;
}

void LanDiscoveryService::Stop() {
  std::lock_guard lock(mutex_);
  if (registered_) RegisterInternal(false);
  if (discovering_) {
    mdns_.CancelRequest(browse_request_id_);
    browse_request_id_ = 0;
  }
}

bool LanDiscoveryService::RegisterInternal(bool register_service) {
  const std::string name = fmt::format("{}{:x}", kPrefix, directory_.GetSelfPeerId());
  mDNSProperties properties;
  if (register_service) {
    properties.emplace_back(
        kGroupKey, announce_proof_
                       ? MakePinToken(pin_, kGroupSaltShortest, kGroupSaltBound)
                       : MakePinToken(RandomSecret(), kGroupSaltShortest, kGroupSaltBound));
    properties.emplace_back(kPairKey, kPairValue);
  }
  LOG_INFO("LDS: try to {} service {}", register_service ? "register" : "deregister", name);
  const std::int32_t id = mdns_.RegisterService(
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
      mdns_.StartDiscover(kPrefix, kServiceType, kProtocol,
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
  // Every announcement of every host on the LAN passes here before any proof is checked: at
  // info level a flood of them would bury the log.
  LOG_DEBUG("LDS: discover a service {:?} ({:?}:{})", service.instance_name, service.host_name,
            service.port);
  // Copied under the lock: a second Start before the announcement is confirmed rewrites it
  // while the browse of the first is already delivering answers.
  std::string pin;
  {
    std::lock_guard lock(mutex_);
    pin = pin_;
  }
  const AnswerCheck check = CheckDiscoveryAnswer(service, kPrefix, kGroupKey, pin);
  const std::uint64_t peer_id = check.peer_id;
  switch (check.verdict) {
    case AnswerVerdict::Malformed:
    case AnswerVerdict::WrongPrefix:
    case AnswerVerdict::NoPeerId:
      return;
    case AnswerVerdict::GroupMismatch: {
      if (HasDiscoveryProperty(service, kPairKey, kPairValue)) break;  // the pairing will tell
      const LogBudget::Grant grant = mismatch_log_.Take();
      if (!grant.log) {
        LOG_DEBUG("LDS: found an peer {:x}, but group not matched!", peer_id);
        return;
      }
      if (grant.suppressed > 0) {
        LOG_WARN("LDS: {} more peers whose group did not match were not logged", grant.suppressed);
      }
      LOG_WARN("LDS: found an peer {:x}, but group not matched!", peer_id);
      return;
    }
    case AnswerVerdict::Match:
      break;
  }

  // A host lookup blocks for up to seconds; answers repeat (and can be sent in floods under
  // many names carrying one id), so one lookup per peer at a time is enough.
  if (!resolving_.TryBegin(peer_id)) {
    LOG_DEBUG("LDS: peer {:x} is being resolved already", peer_id);
    return;
  }
  struct EndResolving {
    InFlightSet<std::uint64_t>& set;
    std::uint64_t id;
    ~EndResolving() { set.End(id); }
  } end_resolving{resolving_, peer_id};

  LOG_INFO("LDS: found an peer {:x} -> {:?}", peer_id, service.host_name);
  std::vector<std::string> addresses = mdns_.ResolveHost(service.host_name);
  // The address is handed on to connect to and logged as it is: only plain IPv4 text.
  std::erase_if(addresses, [](const std::string& address) { return !IsDottedIPv4(address); });
  if (addresses.empty()) {
    LOG_WARN("LDS: found an peer {:x}, but host {:?} is unreachable!", peer_id, service.host_name);
    return;
  }
  LOG_INFO("LDS: will sync with peer {:x}\nresolve:{:?}=>{}\nuse: {}:{}", peer_id,
           service.host_name, addresses, addresses.front(), service.port);
  directory_.NotifyNewPeerFound(peer_id, addresses.front(), service.port, kReportSource);
}

}  // namespace zelko
