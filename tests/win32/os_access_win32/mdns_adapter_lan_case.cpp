// The DNS-SD adapter against this system's dnsapi.dll, run under Wine on a simulated host whose
// dnsapi.dll is the test double (answered by the host's avahi-daemon through its bridge), once
// per answer order the double can play. The driver (tests/win32/dns_double/dns_double_lan_test.py)
// publishes a service on another host and names it here:
//
//   win32_mdns_adapter_lan.exe ORDER INSTANCE HOST PORT
//
// Registers an instance of its own, browses, and expects INSTANCE at HOST:PORT with its
// "group" property (for the order resolve-never: nothing found, and the resolve given up
// within the adapter's bound); then withdraws, cancels and destroys the adapter while answers
// may still be coming. Prints one line per step; exit status 0 when every step held.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "discovery/discovery_limits.h"
#include "win32/os_access_win32/wide_text.h"
#include "win32/os_access_win32/win32_mdns_service.h"

namespace {

using namespace std::chrono_literals;
using zelko::mDNSFoundService;
using zelko::mDNSRegisteredService;

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<mDNSRegisteredService> registered;
  std::optional<mDNSFoundService> found;
  int found_count = 0;
};

int failures = 0;

void Check(bool condition, const std::string& what) {
  std::printf("%s %s\n", condition ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!condition) ++failures;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: win32_mdns_adapter_lan ORDER INSTANCE HOST PORT\n");
    return 2;
  }
  const std::string order = zelko::WideToUtf8(argv[1]);
  const std::string instance = zelko::WideToUtf8(argv[2]);
  const std::string host = zelko::WideToUtf8(argv[3]);
  const int port = std::stoi(zelko::WideToUtf8(argv[4]));
  const bool resolves = order != "resolve-never";
  auto seen = std::make_shared<Seen>();
  {
    zelko::Win32mDNSService mdns;
    Check(mdns.IsAvailable(), "the double's DNS-SD functions are found");
    const std::int32_t registration =
        mdns.RegisterService("zdd-adapter", "zddtest", "tcp", 4712, true, {{"group", "adapter"}},
                             [seen](const mDNSRegisteredService& service) {
                               std::lock_guard lock(seen->mutex);
                               seen->registered = service;
                               seen->changed.notify_all();
                             });
    Check(registration != 0, "the registration is pending");
    const std::int32_t browse =
        mdns.StartDiscover("zdd-", "zddtest", "tcp", [seen](const mDNSFoundService& service) {
          std::lock_guard lock(seen->mutex);
          ++seen->found_count;
          seen->found = service;
          seen->changed.notify_all();
        });
    Check(browse != 0, "the browse is running");
    {
      std::unique_lock lock(seen->mutex);
      seen->changed.wait_for(lock, 15s, [&] { return seen->registered.has_value(); });
      Check(
          seen->registered && seen->registered->instance_name == "zdd-adapter._zddtest._tcp.local",
          "the registration completes with its name");
    }
    if (resolves) {
      std::unique_lock lock(seen->mutex);
      seen->changed.wait_for(lock, 20s, [&] { return seen->found.has_value(); });
      Check(seen->found.has_value(), "the other host's instance is found");
      if (seen->found) {
        Check(seen->found->instance_name == instance + "._zddtest._tcp.local",
              "named " + seen->found->instance_name);
        Check(seen->found->host_name == host, "at host " + seen->found->host_name);
        Check(seen->found->port == port, "at port " + std::to_string(seen->found->port));
        bool has_group = false;
        for (const auto& [key, value] : seen->found->properties) has_group |= key == "group";
        Check(has_group, "with its group property");
        Check(mdns.ResolveHost(seen->found->host_name).size() == 1, "its host has an address");
      }
    } else {
      // Asked, never answered: given up within the adapter's bound, and nothing found.
      const auto until = std::chrono::steady_clock::now() + zelko::kServiceResolveTimeout + 5s;
      bool asked = false;
      while (std::chrono::steady_clock::now() < until) {
        asked |= mdns.ResolvesForTesting() > 0;
        if (asked && mdns.ResolvesForTesting() == 0) break;
        std::this_thread::sleep_for(50ms);
      }
      Check(asked, "the instance named alone is resolved");
      Check(mdns.ResolvesForTesting() == 0, "the resolve that never completes is given up");
      std::lock_guard lock(seen->mutex);
      Check(!seen->found.has_value(), "nothing is found without an answer");
    }
    // Withdrawn, cancelled and destroyed while the double may still be answering.
    mdns.RegisterService("zdd-adapter", "zddtest", "tcp", 4712, false, {}, {});
    mdns.CancelRequest(browse);
    mdns.CancelRequest(registration);
  }
  // Late completions after the adapter is gone must be harmless: a crash ends the run here.
  std::this_thread::sleep_for(1s);
  std::printf("the adapter is gone (%s)\n", order.c_str());
  return failures == 0 ? 0 : 1;
}
