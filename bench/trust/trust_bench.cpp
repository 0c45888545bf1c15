// Cost of pairing's PAKE: the PIN derivation (scrypt, paid once per PIN change and by anyone
// guessing PINs against a recorded exchange, per guess) and one SPAKE2 exchange for both sides.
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
  return 0;
}
