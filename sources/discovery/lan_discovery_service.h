#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "discovery/discovery_limits.h"
#include "discovery/mdns_service.h"
#include "discovery/peer_directory.h"

namespace zelko {

class ConfigManager;

// Announces this computer, browses for the announcements of others, and reports to the peer
// directory (resolved to an IPv4 address) every peer that can pair, and every older peer whose
// salted proof of the PIN matches. The announcement carries such a proof only while computers
// that cannot verify the PIN may link: anyone who hears a proof can test PINs against it
// offline, so otherwise its "group" holds a random value of the same shape, which matches
// nothing. Computers that pair say so ("pair"); they find each other with or without a proof,
// and the pairing itself tells whether they share the PIN. All network access goes through the
// DNS-SD adapter it is given, which must outlive it.
//
// Answers come from any host on the LAN: they are bounded and checked before they cost a
// host lookup, at most one lookup per peer runs at a time, and the lines they cause before
// their proof checks out are at debug level or rate-limited.
class LanDiscoveryService {
 public:
  using PinGetter = std::function<std::string()>;
  using FlagGetter = std::function<bool()>;

  static constexpr char kInstancePrefix[] = "zelko-";
  static constexpr char kServiceType[] = "grpc";
  static constexpr char kProtocol[] = "tcp";
  static constexpr char kGroupKey[] = "group";
  static constexpr unsigned kGroupSaltShortest = 4;
  static constexpr unsigned kGroupSaltBound = 8;  // salts of 4 to 7 characters
  static constexpr char kPairKey[] = "pair";
  static constexpr char kPairValue[] = "1";
  static constexpr PeerSource kReportSource = PeerSource::kDiscovery;

  LanDiscoveryService(mDNSService& mdns, PeerDirectory& directory, ConfigManager& config);
  // `link_unverified`: whether the announcement carries the PIN's proof (unset: never).
  LanDiscoveryService(mDNSService& mdns, PeerDirectory& directory, PinGetter pin_getter,
                      FlagGetter link_unverified = {});
  LanDiscoveryService(const LanDiscoveryService&) = delete;
  LanDiscoveryService& operator=(const LanDiscoveryService&) = delete;

  // Announces and starts browsing. True when the announcement was accepted or had already
  // been confirmed; false with an empty PIN, a stopped directory or a refused announcement.
  bool Start();
  // Withdraws the announcement and stops the browse.
  void Stop();

 private:
  bool RegisterInternal(bool register_service);
  void ProbeAndScanDiscoveryInternal();
  void OnRegistered(const mDNSRegisteredService& service, bool register_flag);
  void OnFound(const mDNSFoundService& service);

  mDNSService& mdns_;
  PeerDirectory& directory_;
  const PinGetter pin_getter_;
  const FlagGetter link_unverified_;

  std::mutex mutex_;  // serialises Start, Stop and the registered callable
  std::string pin_;
  bool announce_proof_ = false;
  bool registered_ = false;
  bool discovering_ = false;
  std::int32_t browse_request_id_ = 0;

  // Peers whose host is being looked up now (each has its own lock).
  InFlightSet<std::uint64_t> resolving_;
  LogBudget mismatch_log_;
};

}  // namespace zelko
