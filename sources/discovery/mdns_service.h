#pragma once

// The DNS-SD adapter under LAN discovery. The entry point builds one (over avahi-daemon on Linux,
// over the system's DNS API on Windows; a fake in tests) and hands it by reference to the
// discovery service that uses it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelko {

enum class mDNSRequestKind : std::int32_t {
  None = 0,
  Register = 1,
  Browse = 2,
};

using mDNSProperties = std::vector<std::pair<std::string, std::string>>;

// What a finished registration reports.
struct mDNSRegisteredService {
  std::int32_t request_id = 0;
  std::string instance_name;  // full DNS name, e.g. zelko-1f3a9c._grpc._tcp.local
};

// One service instance found by a browse.
struct mDNSFoundService {
  std::int32_t request_id = 0;
  std::string instance_name;  // full DNS name, e.g. zelko-1f3a9c._grpc._tcp.local
  std::uint16_t port = 0;
  std::string host_name;  // SRV target, e.g. host1.local
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  mDNSProperties properties;  // one per TXT string holding "=", in TXT order
};

using mDNSRegisteredCallable = std::function<void(const mDNSRegisteredService&)>;
using mDNSFoundCallable = std::function<void(const mDNSFoundService&)>;

// Completions run on the adapter's own threads, never inside the call that started the
// request, and never on a thread the adapter needs to make progress: a callable may block
// (resolve a host) and may call back into the adapter.
class mDNSService {
 public:
  virtual ~mDNSService() = default;

  // Returns the id of the pending registration, or 0 on failure; always 0 for a withdrawal
  // (register_service false), which takes back the announcement of that name.
  virtual std::int32_t RegisterService(std::string_view name, std::string_view service_type,
                                       std::string_view protocol, std::uint16_t port,
                                       bool register_service, mDNSProperties properties,
                                       mDNSRegisteredCallable on_registered) = 0;
  // Returns the id of the running browse, or 0 on failure. Answers whose instance name does
  // not begin with `required_prefix` (ASCII case-insensitive) and answers from this computer
  // are dropped.
  virtual std::int32_t StartDiscover(std::string_view required_prefix,
                                     std::string_view service_type, std::string_view protocol,
                                     mDNSFoundCallable on_found) = 0;
  // Stops a pending registration or a running browse; its later completions do nothing.
  virtual void CancelRequest(std::int32_t request_id) = 0;
  // Usable IPv4 addresses of `host` in dotted-decimal form; blocks for one lookup.
  virtual std::vector<std::string> ResolveHost(std::string_view host) = 0;
};

}  // namespace zelko
