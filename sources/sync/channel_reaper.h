#pragma once

#include <grpcpp/channel.h>

#include <memory>

namespace zelko {

// Takes over a channel whose owner is going away and drops it on a thread of its own once
// nothing else (a call context, a stub) holds it. gRPC 1.51 crashes when the last reference
// to a channel is dropped on one of its callback threads, and a client's last reference is
// often released in a completion.
void ReleaseChannelSafely(std::shared_ptr<grpc::Channel> channel);

}  // namespace zelko
