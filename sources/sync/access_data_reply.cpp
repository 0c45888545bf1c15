#include "sync/access_data_reply.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "clipboardsync.pb.h"

namespace zelko {

namespace {

// Field 1, length-delimited: the tag of AccessDataReply.data.
constexpr std::uint8_t kDataTag = 0x0A;
// A tag byte and a varint of at most 10 bytes.
constexpr std::size_t kMaxHeaderBytes = 11;
// Replies are below 4 MiB: their length takes at most 4 varint bytes. Longer (padded) forms
// are left to the message parser.
constexpr std::size_t kMaxFastLengthBytes = 5;

std::size_t PutVarint(std::uint64_t value, std::uint8_t* out) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

// The data's length when `header` (the first bytes of a reply of `total` bytes) starts the
// one-field form and the data runs exactly to the end; 0 with `header_size` unset otherwise.
std::size_t OneFieldLength(const std::uint8_t* header, std::size_t available, std::size_t total,
                           std::size_t& header_size) {
  header_size = 0;
  if (available < 2 || header[0] != kDataTag) return 0;
  std::uint64_t length = 0;
  for (std::size_t i = 1; i < available && i <= kMaxFastLengthBytes; ++i) {
    length |= static_cast<std::uint64_t>(header[i] & 0x7F) << (7 * (i - 1));
    if ((header[i] & 0x80) != 0) continue;
    if (length != total - (i + 1)) return 0;  // more fields follow, or fewer bytes than said
    header_size = i + 1;
    return static_cast<std::size_t>(length);
  }
  return 0;
}

}  // namespace

grpc::ByteBuffer AccessDataReplyBuffer(Bytes data) {
  if (data.empty()) {
    grpc::Slice empty;
    return grpc::ByteBuffer(&empty, 1);
  }
  std::array<std::uint8_t, kMaxHeaderBytes> header{kDataTag};
  const std::size_t header_size = 1 + PutVarint(data.size(), header.data() + 1);
  auto* owned = new Bytes(std::move(data));
  grpc::Slice slices[] = {grpc::Slice(header.data(), header_size),
                          grpc::Slice(
                              owned->data(), owned->size(),
                              [](void* bytes) { delete static_cast<Bytes*>(bytes); }, owned)};
  return grpc::ByteBuffer(slices, 2);
}

}  // namespace zelko

grpc::Status grpc::SerializationTraits<zelko::AccessDataReplyBody>::Serialize(
    const zelko::AccessDataReplyBody& body, grpc::ByteBuffer* buffer, bool* own_buffer) {
  *buffer = zelko::AccessDataReplyBuffer(body.data);
  *own_buffer = true;
  return grpc::Status::OK;
}

grpc::Status grpc::SerializationTraits<zelko::AccessDataReplyBody>::Deserialize(
    grpc::ByteBuffer* buffer, zelko::AccessDataReplyBody* body) {
  if (buffer == nullptr) return {grpc::StatusCode::INTERNAL, "No payload"};
  std::vector<grpc::Slice> slices;
  if (!buffer->Dump(&slices).ok()) return {grpc::StatusCode::INTERNAL, "No payload"};
  const std::size_t total = buffer->Length();
  std::array<std::uint8_t, zelko::kMaxHeaderBytes> header{};
  std::size_t available = 0;
  for (const auto& slice : slices) {
    const std::size_t take = std::min(slice.size(), header.size() - available);
    std::copy_n(slice.begin(), take, header.begin() + static_cast<std::ptrdiff_t>(available));
    available += take;
    if (available == header.size()) break;
  }
  std::size_t skip = 0;
  const std::size_t length = zelko::OneFieldLength(header.data(), available, total, skip);
  body->data.clear();
  if (skip == 0) {
    clipboardsync::AccessDataReply reply;
    grpc::Status parsed =
        grpc::GenericDeserialize<grpc::ProtoBufferReader, clipboardsync::AccessDataReply>(buffer,
                                                                                          &reply);
    if (!parsed.ok()) return parsed;
    const auto* data = reinterpret_cast<const std::uint8_t*>(reply.data().data());
    body->data.assign(data, data + reply.data().size());
    return grpc::Status::OK;
  }
  body->data.reserve(length);
  for (const auto& slice : slices) {
    const std::size_t skipped = std::min(skip, slice.size());
    skip -= skipped;
    body->data.insert(body->data.end(), slice.begin() + skipped, slice.end());
  }
  buffer->Clear();
  return grpc::Status::OK;
}
