#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace zelko::bench {

inline double MBps(std::int64_t bytes, std::chrono::steady_clock::duration elapsed) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// The next piece of a body, at most `max` bytes, in storage that stays valid until the next
// call; an empty piece ends the body early.
using BodySource = std::function<std::span<const std::uint8_t>(std::size_t max)>;

// Sends `bytes` bytes from `source` over one TLS connection on loopback, with the deployed TLS
// material (the sync server's chain and key, checked by the client against the shared root and
// server name): the ceiling for any transfer between two peers. The receiver's MB/s from the
// end of the handshake, or nullopt when the connection failed or fewer bytes arrived.
std::optional<double> PlainTlsStreamMBps(std::int64_t bytes, const BodySource& source);

}  // namespace zelko::bench
