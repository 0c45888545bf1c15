#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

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

// The two ends of that stream, for hosts of their own. ServePlainTls accepts one connection on
// the listening socket `listener` and sends it `bytes` bytes from `source` with the server's
// chain and key; false when the TLS material, the connection or the handshake failed.
// ReceivePlainTls connects to `address`:`port`, checks the server against the shared root and
// name, and returns the MB/s of `bytes` received from the end of the handshake (nullopt when the
// connection failed or fewer bytes arrived).
bool ServePlainTls(int listener, std::int64_t bytes, const BodySource& source);
std::optional<double> ReceivePlainTls(const std::string& address, int port, std::int64_t bytes);

}  // namespace zelko::bench
