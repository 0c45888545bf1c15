#pragma once

// The AccessData reply as this side builds and reads it. Its one field is a body range of up
// to 4 MiB: the server references the provider's bytes instead of copying them into a message
// and serializing that again, and the client copies them once out of the received slices
// instead of parsing them into a string and copying that. The wire is the message's own.
// Pasting 1 GiB between two simulated hosts (bench/e2e/paste_bench.py) then took about 1.1
// instead of 1.5 CPU seconds on the serving side and 2.3 instead of 3.1 on the pasting side,
// and ran at 0.8 instead of 0.6 of a plain TLS stream between them.

#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>

#include "clipboard/clipboard_model.h"

namespace zelko {

// AccessDataReply{data} serialized: a tag and length copied, the bytes referenced and released
// with the buffer's last slice. No data is the empty message.
grpc::ByteBuffer AccessDataReplyBuffer(Bytes data);

// A received AccessDataReply's data.
struct AccessDataReplyBody {
  Bytes data;
};

}  // namespace zelko

template <>
class grpc::SerializationTraits<zelko::AccessDataReplyBody> {
 public:
  static grpc::Status Serialize(const zelko::AccessDataReplyBody& body, grpc::ByteBuffer* buffer,
                                bool* own_buffer);
  // A reply of exactly one data field is copied straight from the slices; any other form (the
  // peer's bytes are not trusted to take the usual one) goes through the message parser.
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer, zelko::AccessDataReplyBody* body);
};
