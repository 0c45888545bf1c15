#pragma once

// What the exported functions of the dnsapi.dll test double share: its settings (read from the
// environment at each call, so a test may change them between requests), its log, and the
// blocks it hands to the program, each counted until the program gives it back with the
// function Windows documents for it.

// clang-format off
#include <windows.h>
#include <windns.h>
// clang-format on

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelko::dns_double {

// Holds an SRW lock for its scope.
class Lock {
 public:
  explicit Lock(SRWLOCK& lock) : lock_(lock) { ::AcquireSRWLockExclusive(&lock_); }
  ~Lock() { ::ReleaseSRWLockExclusive(&lock_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  SRWLOCK& lock_;
};

// Windows' status for an asynchronous request that was started.
constexpr DNS_STATUS kDnsRequestPending = 9506;

// The order in which answers reach the program (ZELKO_DNS_DOUBLE_ORDER).
enum class Order {
  kPtrFirst,      // a browse answer holds the PTR record only; the rest through a resolve
  kAllAtOnce,     // a browse answer holds PTR, SRV, TXT and A together
  kResolveNever,  // as kPtrFirst, but a resolve stays pending until it is cancelled
  kCancelRace,    // as kPtrFirst, and a completion runs against every cancel
};

// In kCancelRace, where the racing completion falls (ZELKO_DNS_DOUBLE_RACE).
enum class RaceSide {
  kAlternate,  // after, before, after, ... by the process's count of cancels
  kBefore,     // the cancel returns first, the completion starts after it
  kAfter,      // the completion runs while the cancel waits for it; the cancel returns after
};

struct Settings {
  std::optional<std::uint16_t> port;  // ZELKO_DNS_DOUBLE_PORT: the bridge on 127.0.0.1
  Order order = Order::kPtrFirst;
  RaceSide race = RaceSide::kAlternate;
  // ZELKO_DNS_DOUBLE_CANCEL_CALLBACK (default 1): the browse callback with ERROR_CANCELLED
  // that DnsServiceBrowseCancel's documentation promises.
  bool final_browse_callback = true;
  // ZELKO_DNS_DOUBLE_RESOLVE_TIMEOUT_MS (default 5000): a resolve nobody answers then
  // completes with ERROR_TIMEOUT.
  DWORD resolve_timeout_ms = 5000;
  // ZELKO_DNS_DOUBLE_EARLY=1: a start call returns only once the request's first completion has
  // run on its thread (at most 10 s): a fast answer may come before the call returns.
  bool early = false;
  // ZELKO_DNS_DOUBLE_CONCURRENT=1: each browse answer on a thread of its own, so that answers of
  // one browse run at once and out of order, as the DNS client's threads may deliver them.
  bool concurrent = false;
};
Settings ReadSettings();

// A line in the log (ZELKO_DNS_DOUBLE_LOG, a Windows path; appended) and, with
// ZELKO_DNS_DOUBLE_VERBOSE=1, on standard error.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The caller broke the documented contract: always on standard error and in the log, counted,
// and kept for ZelkoDnsDoubleViolations.
void Violation(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string ViolationsText();
long ViolationCount();

// Blocks handed to the program.
enum class BlockKind { kRecordW, kRecordA, kInstance };
void* AllocateBlock(BlockKind kind, std::size_t size);
// Gives a block back; a violation (and nothing freed) when it is not one the double handed
// out, or was, but as another kind. Returns whether it was freed.
bool ReleaseBlock(void* block, BlockKind kind, const char* function);
// The kind of a live block, if it is one.
std::optional<BlockKind> KindOfBlock(const void* block);
long OutstandingBlocks();

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// Records as a DNS client hands them out: one block each, strings inside it.
DNS_RECORDW* MakePtrRecord(const std::wstring& owner, const std::wstring& target);
DNS_RECORDW* MakeSrvRecord(const std::wstring& owner, const std::wstring& target,
                           std::uint16_t port);
DNS_RECORDW* MakeTxtRecord(const std::wstring& owner, const std::vector<std::wstring>& strings);
DNS_RECORDW* MakeARecordW(const std::wstring& owner, IP4_ADDRESS address);
DNS_RECORDA* MakeARecordA(const std::string& owner, IP4_ADDRESS address, DNS_CHARSET charset);

// A DNS_SERVICE_INSTANCE in one block, as DnsServiceConstructInstance builds it.
struct InstanceData {
  std::optional<std::wstring> name;
  std::optional<std::wstring> host;
  std::optional<IP4_ADDRESS> ipv4;
  std::optional<IP6_ADDRESS> ipv6;
  WORD port = 0;
  WORD priority = 0;
  WORD weight = 0;
  std::vector<std::optional<std::wstring>> keys;
  std::vector<std::optional<std::wstring>> values;
  DWORD interface_index = 0;
};
PDNS_SERVICE_INSTANCE MakeInstance(const InstanceData& data);
// A copy of what the program passed in: strings up to 1,024 characters, properties up to
// kMaxCopiedProperties.
constexpr DWORD kMaxCopiedProperties = 256;
InstanceData CopyInstance(const DNS_SERVICE_INSTANCE& instance);

}  // namespace zelko::dns_double
