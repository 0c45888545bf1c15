// Runs LAN discovery for real (AvahiMDNSService + LanDiscoveryService) inside one simulated
// host, printing every log line and every peer report on stdout for a driver to check.
//
//   discovery_probe --pin PIN --id HEX    announce and browse until SIGTERM; SIGUSR1 stops
//                                         the discovery service (withdraws the announcement)
//   discovery_probe --usable ADDRESS...   print the addresses a UDP socket can connect() to
//   discovery_probe --resolve HOST        resolve a host name through avahi-daemon

#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/logging.h"
#include "discovery/lan_discovery_service.h"
#include "discovery/peer_directory.h"
#include "linux/os_access_linux/avahi_mdns_service.h"

namespace {

using namespace zelko;

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PrintingDirectory : public PeerDirectory {
 public:
  explicit PrintingDirectory(std::uint64_t self_id) : self_id_(self_id) {}
  std::uint64_t GetSelfPeerId() const override { return self_id_; }
  std::uint16_t GetServerPort() const override { return kSyncServerPort; }
  bool IsRunning() const override { return true; }
  void NotifyNewPeerFound(std::uint64_t peer_id, const std::string& host, int port,
                          PeerSource source) override {
    LOG_INFO("REPORT {:x} {} {} {} at {}", peer_id, host, port, static_cast<int>(source), NowNs());
  }

 private:
  std::uint64_t self_id_;
};

void SetUpLogging() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("main", sink);
  logger->set_pattern("[%H:%M:%S.%e] [%l] %v");
  // Debug too: the lines about other hosts' announcements (which ones were passed on, which
  // went away) are what the driver checks.
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  spdlog::set_default_logger(logger);
}

int Usage() {
  std::fprintf(stderr,
               "usage: discovery_probe --pin PIN --id HEX | --usable ADDRESS... | "
               "--resolve HOST\n");
  return 2;
}

int RunDiscovery(const std::string& pin, std::uint64_t self_id) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  // Blocked before any thread exists, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  PrintingDirectory directory(self_id);
  auto adapter = std::make_unique<AvahiMDNSService>();
  LanDiscoveryService discovery(*adapter, directory, [pin] { return pin; });
  LOG_INFO("PROBE start at {}", NowNs());
  LOG_INFO("PROBE started {}", discovery.Start() ? "ok" : "failed");

  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (signal_number == SIGUSR1) {
      discovery.Stop();
      LOG_INFO("PROBE stopped");
      continue;
    }
    break;
  }
  // The adapter goes first (the service's destructor does not reach it): its workers may still
  // be inside the discovery service.
  adapter.reset();
  LOG_INFO("PROBE exit");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  SetUpLogging();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "--pin" && args[2] == "--id") {
    const std::uint64_t id = std::strtoull(args[3].c_str(), nullptr, 16);
    if (id == 0) return Usage();
    return RunDiscovery(args[1], id);
  }
  if (!args.empty() && args[0] == "--usable") {
    std::vector<std::string> addresses(args.begin() + 1, args.end());
    for (const auto& address : AvahiMDNSService::FilterUsableIPv4(addresses, "probe")) {
      LOG_INFO("USABLE {}", address);
    }
    return 0;
  }
  if (args.size() == 2 && args[0] == "--resolve") {
    AvahiMDNSService adapter;
    for (const auto& address : adapter.ResolveHost(args[1])) LOG_INFO("RESOLVED {}", address);
    return 0;
  }
  return Usage();
}
