// A pairing caller for the end-to-end tests, run inside a simulated host: it guesses a PIN at
// a peer as often as asked, one attempt after the other. The program itself asks a peer that
// refused it again only after ten minutes, far too slowly to reach the peer's limit on guesses
// within a test.
//
//   zelko_e2e_pair_tool HOST:PORT PIN COUNT
//
// Every attempt comes from one computer (one key, one peer id, both made at start). Prints a
// line per attempt: "<answering peer id in hex> <outcome>" (0 when nobody answered; the
// outcome as PairingOutcomeName gives it, which may hold spaces). Exit status 0 after COUNT
// attempts, 2 on wrong arguments or when the key or the PIN's scalar cannot be made.
#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sync/pairing.h"
#include "trust/identity.h"
#include "trust/spake2.h"

namespace {

// Past the program's own (5 s): a loaded two-core machine running three X servers.
constexpr std::chrono::milliseconds kCallDeadline{15'000};
constexpr int kMaxAttempts = 100;

std::uint64_t RandomPeerId() {
  std::uint64_t id = 0;
  while (id == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) return 0;
  }
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST:PORT PIN COUNT\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1];
  const std::string_view pin = argv[2];
  const std::string_view count_text = argv[3];
  int count = 0;
  auto [end, error] =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (error != std::errc{} || end != count_text.data() + count_text.size() || count < 1 ||
      count > kMaxAttempts) {
    std::fprintf(stderr, "COUNT must be 1 to %d\n", kMaxAttempts);
    return 2;
  }
  const auto own = zelko::Identity::Generate();
  const auto w = zelko::DerivePinScalar(pin);
  const std::uint64_t own_peer_id = RandomPeerId();
  if (!own || !w || own_peer_id == 0) {
    std::fprintf(stderr, "cannot make a key, a peer id or the PIN's scalar\n");
    return 2;
  }
  for (int i = 0; i < count; ++i) {
    const auto result = zelko::PairWithPeer(target, 0, *own, own_peer_id, *w, kCallDeadline);
    std::printf("%llx %s\n", static_cast<unsigned long long>(result.peer_id),
                zelko::PairingOutcomeName(result.outcome));
    std::fflush(stdout);
  }
  return 0;
}
