#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace zelko {

// Takes over a channel whose owner is going away and drops it on a thread of its own once
// nothing else (a call context, a stub) holds it. gRPC 1.51 crashes when the last reference
// to a channel is dropped on one of its callback threads, and a client's last reference is
// often released in a completion.
void ReleaseChannelSafely(std::shared_ptr<grpc::Channel> channel);

// Returns once every channel handed over so far has been dropped; false when some are still
// held after `timeout`. A channel that is still alive keeps reconnecting to its peer (each
// attempt starts a TLS handshake on the transport's threads), so shutdown waits here: a
// handshake that runs while the process exits and OpenSSL tears itself down crashes.
bool WaitForReleasedChannels(std::chrono::milliseconds timeout);

// Channels handed over and not dropped yet (for tests).
std::size_t ChannelsAwaitingRelease();

}  // namespace zelko
