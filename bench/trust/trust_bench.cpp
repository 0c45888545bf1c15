// Cost of trust: the PIN derivation (scrypt, paid once per start and by anyone guessing PINs
// against a recorded exchange, per guess), one SPAKE2 exchange for both sides, one whole
// pairing of two computers over TLS on loopback (two calls, both handshakes), and file bodies
// read through AccessData over a pinned link and over an older peer's link (the shared key and
// a PIN token per call), in alternating runs.
//
//   trust_bench [rounds]      median and slowest of each, in milliseconds (default 20 rounds)
//
// Also the median processor time, which on a machine shared with other builds is the figure
// closer to what an idle computer takes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "clipboard/received_files.h"
#include "sync/cb_sync_peer_client_impl.h"
#include "sync/sync_test_support.h"
#include "trust/spake2.h"

using namespace zelko;
using Clock = std::chrono::steady_clock;

namespace {

void Report(const char* what, int rounds, const std::function<bool()>& run) {
  std::vector<double> ms;
  std::vector<double> cpu_ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const std::clock_t cpu_start = std::clock();
    if (!run()) {
      std::printf("%s: failed\n", what);
      std::exit(1);
    }
    cpu_ms.push_back(1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  std::printf("%-28s median %7.2f ms   slowest %7.2f ms   processor %7.2f ms   (%d rounds)\n", what,
              ms[ms.size() / 2], ms.back(), cpu_ms[cpu_ms.size() / 2], rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  Report("DerivePinScalar", rounds, [] { return DerivePinScalar("482913").has_value(); });

  const auto w = DerivePinScalar("482913");
  const std::vector<std::uint8_t> id_a(32, 0xaa), id_b(32, 0xbb);
  Report("SPAKE2 exchange, both sides", rounds, [&] {
    auto a = Spake2::Start(Spake2Role::kA, *w, id_a, id_b, {});
    auto b = Spake2::Start(Spake2Role::kB, *w, id_a, id_b, {});
    if (!a || !b) return false;
    auto keys_a = a->Finish(b->message());
    auto keys_b = b->Finish(a->message());
    return keys_a && keys_b && keys_a->VerifyPeerConfirmation(keys_b->confirmation()) &&
           keys_b->VerifyPeerConfirmation(keys_a->confirmation());
  });

  testing::Node answering("answering", "482913", kLinkFile, false);
  if (!answering.manager->Start()) return std::puts("the answering manager did not start"), 1;
  const auto caller = Identity::Generate();
  const std::string target = "127.0.0.1:" + std::to_string(answering.port());
  std::uint64_t caller_id = 0x1000;
  Report("pairing over TLS, loopback", std::min(rounds, 10), [&] {
    // A new id each round keeps every round a first pairing.
    return PairWithPeer(target, answering.id(), *caller, ++caller_id, *w, std::chrono::seconds(5))
               .outcome == PairingOutcome::kPaired;
  });

  // File bodies: 256 MiB in 2 MiB ranges, pinned and older-peer links alternating.
  answering.config.SetLinkUnverified(true);
  testing::Node reading("reading", "482913", kLinkFile, true);
  if (!reading.manager->Start()) return std::puts("the reading manager did not start"), 1;
  constexpr std::int64_t kSize = 256LL << 20;
  struct Body : DataProvider {
    void AsyncReadData(std::int64_t offset, std::int64_t length, DataReadCallback done) override {
      const auto n = static_cast<std::size_t>(
          std::max<std::int64_t>(0, std::min(length, kSize - std::max<std::int64_t>(offset, 0))));
      done(kReadOk, Bytes(n, static_cast<std::uint8_t>(offset >> 20)));
    }
  };
  const std::string key = answering.access_keys.Register(1, std::make_shared<Body>());
  const ClientTrust pinned = testing::PairedTrust(reading, answering);
  auto fetch = [&](const ClientTrust& trust) {
    auto client = std::make_shared<CBSyncPeerClientImpl>(
        *reading.manager, "482913", trust, answering.id(), "127.0.0.1", answering.port(), 0);
    if (!client->CreateChannel()) return 0.0;
    const auto start = Clock::now();
    for (std::int64_t offset = 0; offset < kSize; offset += 2 << 20) {
      auto data = ReadRemoteRange(*client, key, offset, 2 << 20, std::chrono::seconds(10));
      if (!data || data->empty()) return 0.0;
    }
    return static_cast<double>(kSize) / 1e6 /
           std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> pinned_mbps, shared_mbps;
  for (int i = 0; i < 5; ++i) {
    pinned_mbps.push_back(fetch(pinned));
    shared_mbps.push_back(fetch(ClientTrust{}));
  }
  std::sort(pinned_mbps.begin(), pinned_mbps.end());
  std::sort(shared_mbps.begin(), shared_mbps.end());
  std::printf(
      "AccessData 256 MiB, 2 MiB ranges: pinned link median %.0f MB/s (min %.0f, max %.0f);"
      " older-peer link median %.0f MB/s (min %.0f, max %.0f); 5 alternating runs each\n",
      pinned_mbps[2], pinned_mbps.front(), pinned_mbps.back(), shared_mbps[2], shared_mbps.front(),
      shared_mbps.back());
  return 0;
}
