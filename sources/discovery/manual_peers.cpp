#include "discovery/manual_peers.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/logging.h"

namespace zelko {

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the Configure dialog says of an entry whose last attempt failed.
struct ProblemText {
  ManualPeerState state;
  const char* text;
};
constexpr ProblemText kProblemTexts[] = {
    {ManualPeerState::kUnresolved, "cannot be resolved"},
    {ManualPeerState::kUnreachable, "unreachable"},
    {ManualPeerState::kSelf, "this computer"},
};

const char* ProblemName(ManualPeerState state) {
  for (const ProblemText& problem : kProblemTexts) {
    if (problem.state == state) return problem.text;
  }
  return nullptr;  // pending or linked: no problem
}

}  // namespace

std::string DescribeManualPeerProblems(const std::vector<ManualPeerStatus>& statuses) {
  std::string out;
  for (const ManualPeerStatus& status : statuses) {
    const char* problem = ProblemName(status.state);
    if (problem == nullptr) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", status.text, problem);
  }
  return out;
}

bool IsIPv4Literal(std::string_view host) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < host.size() && host[digits] >= '0' && host[digits] <= '9') {
      value = value * 10 + (host[digits] - '0');
      if (++digits > 3) return false;
    }
    if (digits == 0 || value > 255) return false;
    ++parts;
    host.remove_prefix(digits);
    if (host.empty()) return parts == 4;
    if (host.front() != '.' || parts == 4) return false;
    host.remove_prefix(1);
  }
}

// ---------------------------------------------------------------------------------------------

ManualPeerSchedule::Entry* ManualPeerSchedule::Find(const std::string& text) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return entry.address.text == text; });
  return it == entries_.end() ? nullptr : &*it;
}

void ManualPeerSchedule::SetEntries(std::vector<PeerAddress> entries, std::int64_t now_ms) {
  std::vector<Entry> next;
  next.reserve(entries.size());
  for (PeerAddress& address : entries) {
    Entry* old = Find(address.text);
    Entry entry = old ? *old : Entry{};
    if (!old) entry.due_ms = now_ms;
    entry.address = std::move(address);
    next.push_back(std::move(entry));
  }
  entries_ = std::move(next);
}

std::vector<ManualPeerSchedule::Due> ManualPeerSchedule::TakeDue(std::int64_t now_ms) {
  std::vector<Due> due;
  for (Entry& entry : entries_) {
    if (entry.in_flight || entry.due_ms > now_ms) continue;
    entry.in_flight = true;
    due.push_back({entry.address, entry.state == ManualPeerState::kLinked ? entry.peer_id : 0});
  }
  return due;
}

std::int64_t ManualPeerSchedule::Failed(const std::string& text, ManualPeerState why,
                                        std::int64_t now_ms) {
  Entry* entry = Find(text);
  if (!entry) return 0;
  entry->in_flight = false;
  entry->state = why;
  entry->peer_id = 0;
  entry->backoff_ms = entry->backoff_ms == 0
                          ? kManualFirstRetryMs
                          : std::min(entry->backoff_ms * 2, kManualLongestRetryMs);
  entry->due_ms = now_ms + entry->backoff_ms;
  return entry->backoff_ms;
}

void ManualPeerSchedule::Linked(const std::string& text, std::uint64_t peer_id,
                                std::int64_t now_ms) {
  Entry* entry = Find(text);
  if (!entry) return;
  entry->in_flight = false;
  entry->state = ManualPeerState::kLinked;
  entry->peer_id = peer_id;
  entry->backoff_ms = 0;
  entry->due_ms = now_ms + kManualLinkCheckMs;
}

void ManualPeerSchedule::Defer(const std::string& text, std::int64_t due_ms) {
  Entry* entry = Find(text);
  if (!entry) return;
  entry->in_flight = false;
  entry->due_ms = due_ms;
}

std::optional<std::int64_t> ManualPeerSchedule::NextDueMs() const {
  std::optional<std::int64_t> next;
  for (const Entry& entry : entries_) {
    if (entry.in_flight) continue;
    if (!next || entry.due_ms < *next) next = entry.due_ms;
  }
  return next;
}

std::vector<ManualPeerStatus> ManualPeerSchedule::Statuses() const {
  std::vector<ManualPeerStatus> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back({entry.address.text, entry.state});
  return out;
}

// ---------------------------------------------------------------------------------------------

// State shared with lookups and query completions, which may end after Stop: they hold it,
// never the prober.
struct ManualPeerProber::Shared {
  explicit Shared(ManualPeerHooks h) : hooks(std::move(h)) {}

  // Runs `call` (which reaches the manager or the log) unless stopped; Stop waits for every such
  // call.
  template <typename F>
  bool CallHook(F&& call) {
    {
      std::lock_guard lock(mutex);
      if (!running) return false;
      ++busy;
    }
    call();
    {
      std::lock_guard lock(mutex);
      --busy;
    }
    changed.notify_all();
    return true;
  }

  // Records a failed attempt and logs it: once per back-off step. Counted as a hook call, so
  // Stop also waits for the log line: a lookup that ends just before Stop must not write to a
  // log the program has begun to tear down.
  void Fail(const PeerAddress& entry, ManualPeerState why, const std::string& address) {
    CallHook([&] { RecordFailure(entry, why, address); });
  }

  void RecordFailure(const PeerAddress& entry, ManualPeerState why, const std::string& address) {
    std::int64_t wait_ms = 0;
    {
      std::lock_guard lock(mutex);
      wait_ms = schedule.Failed(entry.text, why, NowMs());
      ++outcomes;
    }
    changed.notify_all();
    if (wait_ms == 0) return;
    const std::int64_t wait_s = wait_ms / 1000;
    switch (why) {
      case ManualPeerState::kUnresolved:
        LOG_WARN("ManualPeers: {:?} cannot be resolved, next try in {} s", entry.text, wait_s);
        break;
      case ManualPeerState::kSelf:
        LOG_WARN("ManualPeers: {:?} ({}:{}) is this computer, next try in {} s", entry.text,
                 address, entry.port, wait_s);
        break;
      default:
        LOG_WARN("ManualPeers: {:?} ({}:{}) unreachable, next try in {} s", entry.text, address,
                 entry.port, wait_s);
        break;
    }
  }

  void Linked(const PeerAddress& entry, std::uint64_t peer_id) {
    {
      std::lock_guard lock(mutex);
      if (!running) return;
      schedule.Linked(entry.text, peer_id, NowMs());
      ++outcomes;
    }
    changed.notify_all();
  }

  const ManualPeerHooks hooks;
  mutable std::mutex mutex;
  std::mutex report_mutex;  // one has_client-then-report at a time; never held with `mutex`
  std::condition_variable changed;
  ManualPeerSchedule schedule;
  bool running = false;
  bool reload = false;
  int busy = 0;     // hook calls into the manager in progress
  int lookups = 0;  // lookups blocked in the resolver
  // Outcomes recorded by completions: each one sets when its entry is due next, so a wait
  // computed before it (or a wait for "nothing due" while every entry was in flight) is stale.
  std::uint64_t outcomes = 0;
};

ManualPeerProber::ManualPeerProber(ManualPeerHooks hooks)
    : shared_(std::make_shared<Shared>(std::move(hooks))) {}

ManualPeerProber::~ManualPeerProber() { Stop(); }

void ManualPeerProber::Start() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->running || thread_.joinable()) return;
  shared_->running = true;
  shared_->reload = true;
  shared_->schedule = ManualPeerSchedule{};  // attempts cut short by an earlier Stop are over
  thread_ = std::thread([shared = shared_] { Run(shared); });
}

void ManualPeerProber::Stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->running = false;
  }
  shared_->changed.notify_all();
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->busy == 0; });
}

void ManualPeerProber::Reload() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->reload = true;
  }
  shared_->changed.notify_all();
}

std::vector<ManualPeerStatus> ManualPeerProber::Statuses() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->schedule.Statuses();
}

void ManualPeerProber::Run(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  while (shared->running) {
    if (shared->reload) {
      shared->reload = false;
      lock.unlock();
      auto entries = ParsePeerAddresses(shared->hooks.entries(), shared->hooks.default_port);
      lock.lock();
      shared->schedule.SetEntries(std::move(entries), NowMs());
      continue;
    }
    auto due = shared->schedule.TakeDue(NowMs());
    if (!due.empty()) {
      lock.unlock();
      for (const auto& entry : due) Attempt(shared, entry);
      lock.lock();
      continue;
    }
    const std::uint64_t seen = shared->outcomes;
    auto wake = [&] { return !shared->running || shared->reload || shared->outcomes != seen; };
    if (auto next = shared->schedule.NextDueMs()) {
      shared->changed.wait_for(lock, std::chrono::milliseconds(*next - NowMs()), wake);
    } else {
      shared->changed.wait(lock, wake);
    }
  }
}

void ManualPeerProber::Attempt(const std::shared_ptr<Shared>& shared,
                               const ManualPeerSchedule::Due& due) {
  const PeerAddress& entry = due.address;
  if (due.linked_peer != 0) {
    bool linked = false;
    if (!shared->CallHook([&] { linked = shared->hooks.has_client(due.linked_peer); })) return;
    if (linked) {
      shared->Linked(entry, due.linked_peer);
      return;
    }
  }
  if (entry.port == 0) {
    shared->Fail(entry, ManualPeerState::kUnresolved, {});
    return;
  }
  if (IsIPv4Literal(entry.host)) {
    Query(shared, entry, entry.host);
    return;
  }
  {
    std::lock_guard lock(shared->mutex);
    if (shared->lookups >= kMaxManualLookups) {
      shared->schedule.Defer(entry.text, NowMs() + kManualLookupWaitMs);
      return;
    }
    ++shared->lookups;
  }
  // Not joined: a lookup cannot be cancelled, and shutdown must not wait for a name server.
  std::thread([shared, entry] {
    std::vector<std::string> addresses = shared->hooks.resolve(entry.host);
    {
      std::lock_guard lock(shared->mutex);
      --shared->lookups;
    }
    if (addresses.empty()) {
      shared->Fail(entry, ManualPeerState::kUnresolved, {});
    } else {
      Query(shared, entry, addresses.front());
    }
  }).detach();
}

void ManualPeerProber::Query(const std::shared_ptr<Shared>& shared, const PeerAddress& entry,
                             const std::string& address) {
  auto done = [shared, entry, address](std::optional<PeerDescription> peer) {
    if (!peer || peer->peer_id == 0) {
      shared->Fail(entry, ManualPeerState::kUnreachable, address);
      return;
    }
    if (peer->peer_id == shared->hooks.self_peer_id) {
      shared->Fail(entry, ManualPeerState::kSelf, address);
      return;
    }
    const std::uint64_t peer_id = peer->peer_id;
    // A peer already linked (by discovery, a subscription or another entry) is left as it is.
    // Two entries naming one peer answer on different threads: the look and the report are one
    // step, so the second sees the client the first made.
    bool called = shared->CallHook([&] {
      std::lock_guard report_lock(shared->report_mutex);
      if (shared->hooks.has_client(peer_id)) return;
      LOG_INFO("ManualPeers: {:?} is peer {:x} ({}:{})", entry.text, peer_id, address, entry.port);
      shared->hooks.report(peer_id, address, entry.port);
    });
    if (called) shared->Linked(entry, peer_id);
  };
  shared->CallHook([&] { shared->hooks.query(address, entry.port, done); });
}

}  // namespace zelko
