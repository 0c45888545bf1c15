/*
 * Plays the two neighbours of the discovery service: the mDNS adapter below it and the peer
 * directory above it. What the service asks for is recorded together with its callbacks; a test
 * calls such a callback to play an answer, and any report that results lands in the directory's
 * list. Results, hosts and the running state are plain fields that a test sets beforehand.
 */
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/mdns_service.h"
#include "discovery/peer_directory.h"

namespace zelko::testing {

// Records what the discovery service asks of the adapter and lets the test play the
// network's answers.
class FakemDNSService : public mDNSService {
 public:
  // Holds copies of the names, since the views passed in need not outlive the call.
  struct Registration {
    std::string name, service_type, protocol;
    std::uint16_t port = 0;
    bool register_service = false;
    mDNSProperties properties;
    mDNSRegisteredCallable on_registered;
  };
  struct Browse {
    std::string prefix, service_type, protocol;
    mDNSFoundCallable on_found;
  };

  std::int32_t RegisterService(std::string_view name, std::string_view service_type,
                               std::string_view protocol, std::uint16_t port, bool register_service,
                               mDNSProperties properties,
                               mDNSRegisteredCallable on_registered) override {
    registrations.push_back({std::string(name), std::string(service_type), std::string(protocol),
                             port, register_service, std::move(properties),
                             std::move(on_registered)});
    // A withdrawal returns 0 whatever register_result holds. Setting register_result to 0 plays a
    // refused announcement.
    return register_service ? register_result : 0;
  }
  std::int32_t StartDiscover(std::string_view prefix, std::string_view service_type,
                             std::string_view protocol, mDNSFoundCallable on_found) override {
    browses.push_back({std::string(prefix), std::string(service_type), std::string(protocol),
                       std::move(on_found)});
    return browse_result;
  }
  void CancelRequest(std::int32_t id) override { cancelled.push_back(id); }
  // May run on several threads at once (tests that overlap answers); `on_resolve` runs first,
  // outside the lock, and may block.
  std::vector<std::string> ResolveHost(std::string_view host) override {
    {
      // Noted before the hook runs, so a lookup that is still blocked already shows in the list.
      std::lock_guard lock(mutex);
      resolved.emplace_back(host);
    }
    if (on_resolve) on_resolve(host);
    std::lock_guard lock(mutex);
    auto it = hosts.find(std::string(host));
    // An unknown host gives an empty list, which is how a test plays a failed lookup.
    return it == hosts.end() ? std::vector<std::string>{} : it->second;
  }

  // One number for all recorded requests, to show that the adapter was left alone. It takes no
  // lock, so call it while no answer is being handled on another thread.
  int calls() const {
    return static_cast<int>(registrations.size() + browses.size() + cancelled.size() +
                            resolved.size());
  }

  // Differs from browse_result, so a cancelled id tells which request it belonged to.
  std::int32_t register_result = 4097;
  std::int32_t browse_result = 4098;
  std::map<std::string, std::vector<std::string>> hosts;

  std::vector<Registration> registrations;
  std::vector<Browse> browses;
  std::vector<std::int32_t> cancelled;
  std::vector<std::string> resolved;
  std::function<void(std::string_view)> on_resolve;
  std::mutex mutex;  // guards `resolved` and `hosts` while answers overlap
};

// Keeps repeated reports instead of merging them, so tests can count how often the service called.
class RecordingDirectory : public PeerDirectory {
 public:
  struct Report {
    std::uint64_t peer_id;
    std::string host;
    int port;
    int source;
    bool operator==(const Report&) const = default;
  };
  std::uint64_t GetSelfPeerId() const override { return self_id; }
  std::uint16_t GetServerPort() const override { return kSyncServerPort; }
  bool IsRunning() const override { return running; }
  void NotifyNewPeerFound(std::uint64_t peer_id, const std::string& host, int port,
                          PeerSource source) override {
    std::lock_guard lock(mutex);
    reports.push_back({peer_id, host, port, static_cast<int>(source)});
  }

  // Shows up in the announced name as "zelko-1f3a9c", which the tests expect literally.
  std::uint64_t self_id = 0x1F3A9C;
  bool running = true;
  std::vector<Report> reports;
  std::mutex mutex;  // guards `reports` while answers overlap
};

}  // namespace zelko::testing
