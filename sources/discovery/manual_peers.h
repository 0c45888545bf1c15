#pragma once

// Peers named by the user ("peers" setting), for networks where discovery cannot see them
// (multicast dropped by guest Wi-Fi, offices, VPNs): each entry is resolved, asked who it is and
// reported to the sync manager (through hooks: app/manual_peer_hooks.h), which links it like a
// discovered peer. Entries that cannot be reached are retried with a growing pause.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/peer_addresses.h"
#include "discovery/peer_description.h"

namespace zelko {

// The pause after the first failed attempt, doubled after each further one up to the longest.
inline constexpr std::int64_t kManualFirstRetryMs = 5000;
inline constexpr std::int64_t kManualLongestRetryMs = std::int64_t{5} * 60 * 1000;
// A linked entry is looked at again at this period; the look costs no traffic (only whether its
// peer still has a client), and a dropped link is probed anew.
inline constexpr std::int64_t kManualLinkCheckMs = 5000;
// Name lookups that may block at once (the resolver gives up after seconds, not at once); one
// per entry at most, so a hanging name server holds up none of the other entries.
inline constexpr int kMaxManualLookups = static_cast<int>(kMaxPeerAddresses);
// An entry that finds every lookup slot taken waits this long for one.
inline constexpr std::int64_t kManualLookupWaitMs = 1000;

enum class ManualPeerState {
  kPending,      // not tried yet, or being tried
  kLinked,       // its peer has a client
  kUnresolved,   // the name does not resolve (or the entry's port is not a port)
  kUnreachable,  // no sync server answered at the address
  kSelf,         // the address is this computer's
};

struct ManualPeerStatus {
  std::string text;  // the entry as the user wrote it
  ManualPeerState state = ManualPeerState::kPending;
};

// "a.lan (cannot be resolved), 10.0.0.9 (unreachable)": the entries that failed their last
// attempt; "" when none did.
std::string DescribeManualPeerProblems(const std::vector<ManualPeerStatus>& statuses);

// True for dotted-decimal IPv4 text ("10.0.0.9"), which needs no lookup.
bool IsIPv4Literal(std::string_view host);

// When each entry is tried next, by a clock the caller gives (ms of a steady clock).
class ManualPeerSchedule {
 public:
  struct Due {
    PeerAddress address;
    std::uint64_t linked_peer = 0;  // not 0: linked at the last look, check before probing
  };

  // Entries still listed (same text) keep their state; new ones are due at once.
  void SetEntries(std::vector<PeerAddress> entries, std::int64_t now_ms);
  // The entries due at `now_ms`; each is not handed out again until its outcome is reported.
  std::vector<Due> TakeDue(std::int64_t now_ms);
  // The attempt failed: the entry waits for the next step of its back-off. Returns that wait in
  // ms (0 when the entry is no longer listed).
  std::int64_t Failed(const std::string& text, ManualPeerState why, std::int64_t now_ms);
  // Its peer has a client: looked at again after kManualLinkCheckMs; the back-off restarts.
  void Linked(const std::string& text, std::uint64_t peer_id, std::int64_t now_ms);
  // Handed back untried (no lookup slot free): due again at `due_ms`.
  void Defer(const std::string& text, std::int64_t due_ms);
  // The earliest time an entry not being tried is due.
  std::optional<std::int64_t> NextDueMs() const;
  std::vector<ManualPeerStatus> Statuses() const;

 private:
  struct Entry {
    PeerAddress address;
    ManualPeerState state = ManualPeerState::kPending;
    std::int64_t due_ms = 0;
    std::int64_t backoff_ms = 0;
    std::uint64_t peer_id = 0;
    bool in_flight = false;
  };
  Entry* Find(const std::string& text);

  std::vector<Entry> entries_;
};

// What the prober needs from the rest of the program; tests give fakes.
struct ManualPeerHooks {
  // Blocking (the platform's ResolveIPv4); runs on a thread of its own.
  std::function<std::vector<std::string>(std::string_view host)> resolve;
  // Asks the sync server at host:port for its description; `done` runs once, on any thread.
  std::function<void(const std::string& host, int port,
                     std::function<void(std::optional<PeerDescription>)> done)>
      query;
  std::function<bool(std::uint64_t peer_id)> has_client;
  std::function<void(std::uint64_t peer_id, const std::string& host, int port)> report;
  // The "peers" setting's current text.
  std::function<std::string()> entries;
  std::uint64_t self_peer_id = 0;
  int default_port = 0;
};

// Runs the schedule on a thread of its own while started. Lookups run on threads of their own
// and queries on the transport's, so no entry waits for another.
class ManualPeerProber {
 public:
  explicit ManualPeerProber(ManualPeerHooks hooks);
  ~ManualPeerProber();  // stops first
  ManualPeerProber(const ManualPeerProber&) = delete;
  ManualPeerProber& operator=(const ManualPeerProber&) = delete;

  // Reads the list and tries every entry at once.
  void Start();
  // Returns once no hook of the manager (nor a line of the log) runs or will run; lookups still
  // blocked in the resolver end on their own later and report nowhere.
  void Stop();
  // The list changed: read again now. Any thread.
  void Reload();
  std::vector<ManualPeerStatus> Statuses() const;

 private:
  struct Shared;
  static void Run(const std::shared_ptr<Shared>& shared);
  static void Attempt(const std::shared_ptr<Shared>& shared, const ManualPeerSchedule::Due& due);
  static void Query(const std::shared_ptr<Shared>& shared, const PeerAddress& entry,
                    const std::string& address);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace zelko
