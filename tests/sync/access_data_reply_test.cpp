#include "sync/access_data_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clipboardsync.pb.h"

using namespace zelko;

namespace {

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// `wire` cut into slices at `cuts` (offsets), as the transport may hand it over.
grpc::ByteBuffer Sliced(const std::string& wire, const std::vector<std::size_t>& cuts) {
  std::vector<grpc::Slice> slices;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    slices.emplace_back(wire.data() + from, cut - from);
    from = cut;
  }
  slices.emplace_back(wire.data() + from, wire.size() - from);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string Body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + 3);
  return body;
}

}  // namespace

// What the server sends is byte for byte the message the schema's own code would send.
TEST(AccessDataReplyTest, BuiltReplyIsTheSerializedMessage) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128}, std::size_t{4194299}}) {
    const std::string body = Body(size);
    clipboardsync::AccessDataReply message;
    message.set_data(body);
    const grpc::ByteBuffer built = AccessDataReplyBuffer(Bytes(body.begin(), body.end()));
    EXPECT_EQ(Flatten(built), message.SerializeAsString()) << size << " bytes";
  }
}

// Whatever form a peer's reply takes, the data read is what the message parser reads, and a
// reply it refuses is refused; wherever the transport cuts it into slices.
TEST(AccessDataReplyTest, ReadsEveryFormAsTheMessageParserDoes) {
  const std::string body = Body(300);
  clipboardsync::AccessDataReply one;
  one.set_data(body);
  const std::string usual = one.SerializeAsString();  // 0A AC 02 + 300 bytes
  const struct {
    const char* name;
    std::string wire;
  } cases[] = {
      {"empty message", ""},
      {"the usual form", usual},
      {"an empty data field", std::string("\x0A\x00", 2)},
      {"a padded length", std::string("\x0A\xAC\x82\x80\x80\x00", 6) + body},
      {"an unknown field after the data", usual + std::string("\x10\x05", 2)},
      {"an unknown field before the data", std::string("\x10\x05", 2) + usual},
      {"the data twice: the last counts", std::string("\x0A\x02xy", 4) + usual},
      {"a length past the end", usual.substr(0, usual.size() - 1)},
      {"bytes after the data that are no field", usual + std::string("\x0A", 1)},
      {"a length of 2^64 - 1", std::string("\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11)},
      {"a wrong wire type", std::string("\x08\x05", 2)},
  };
  for (const auto& c : cases) {
    clipboardsync::AccessDataReply expected;
    const bool parses = expected.ParseFromString(c.wire);
    for (std::size_t cut = 0; cut <= std::min<std::size_t>(c.wire.size(), 8); ++cut) {
      grpc::ByteBuffer buffer = cut == 0 ? Sliced(c.wire, {}) : Sliced(c.wire, {cut});
      AccessDataReplyBody read;
      const grpc::Status status =
          grpc::SerializationTraits<AccessDataReplyBody>::Deserialize(&buffer, &read);
      EXPECT_EQ(status.ok(), parses) << c.name << ", cut at " << cut;
      if (status.ok() && parses) {
        EXPECT_EQ(std::string(read.data.begin(), read.data.end()), expected.data())
            << c.name << ", cut at " << cut;
      }
    }
  }
}
