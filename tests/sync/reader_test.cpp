/*
 * Exercises the receiving side of the sync in two ways. Events go straight into
 * CbEventStreamReader, and the node's in-memory clipboard shows what came out; body reads go
 * through CBSyncPeerClientImpl, once without a channel and then against a local TLS server that
 * answers with a chosen number of bytes. A client needs CreateChannel before its reads can
 * succeed, while ProcessEvent needs no connection.
 */
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <future>

#include "sync/access_data_reply.h"
#include "sync/cb_event_stream_reader.h"
#include "sync/cb_sync_peer_client_impl.h"
#include "sync/cb_sync_peer_server_impl.h"
#include "sync_test_support.h"

namespace zelko::testing {
namespace {

using clipboardsync::ClipboardDataEvent;

// Feeds events straight to a reader's ProcessEvent: what reaches the clipboard, by kind and by
// the "link" setting at the time of the event.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_shared<CBSyncPeerClientImpl>(*node.manager, "1234", ClientTrust{}, 0x55,
                                                    "127.0.0.1", 1, 0);
    // Never connected: the reader is not started.
    auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    reader = std::make_unique<CbEventStreamReader>(channel, node.manager->tracker(), 0x55, client);
  }
  void TearDown() override { reader.reset(); }

  // Declared first so that it is destroyed last: the client and the reader are both built from its
  // manager. The link mask leaves audio out, which is why the first audio event below is dropped.
  Node node{"reader", "1234", kLinkText | kLinkImage | kLinkFile};
  std::shared_ptr<CBSyncPeerClientImpl> client;
  std::unique_ptr<CbEventStreamReader> reader;
};

TEST_F(ReaderTest, WritesWhatTheLinkSettingEnables) {
  ClipboardDataEvent text;
  text.set_mime("text/plain");
  text.mutable_text_data()->set_text("t");
  text.mutable_text_data()->set_html("h");
  text.mutable_text_data()->set_rtf("r");
  ClipboardDataEvent image;
  image.mutable_image_data()->set_width(3);
  image.mutable_image_data()->set_height(4);
  image.mutable_image_data()->set_data("png");
  ClipboardDataEvent empty_image;
  // Has a width but no data, so having the image field set is not enough to reach the clipboard.
  empty_image.mutable_image_data()->set_width(3);
  ClipboardDataEvent audio;
  audio.mutable_audio_data()->set_data("pcm");
  audio.mutable_audio_data()->set_extra_int64(99);  // another peer's field: ignored
  ClipboardDataEvent nothing;

  reader->ProcessEvent(text);
  reader->ProcessEvent(image);
  reader->ProcessEvent(empty_image);  // writes nothing
  reader->ProcessEvent(audio);        // audio is not linked here
  reader->ProcessEvent(nothing);
  ASSERT_EQ(node.clipboard.texts().size(), 1u);
  auto t = node.clipboard.texts()[0];
  // Joining the fields checks all four at once: "t", "h", "r" and the mime type, each in its own
  // place.
  EXPECT_EQ(t.text + t.html + t.rtf + t.mime, "thrtext/plain");
  ASSERT_EQ(node.clipboard.images().size(), 1u);
  auto i = node.clipboard.images()[0];
  EXPECT_EQ(i.width, 3);
  EXPECT_EQ(i.height, 4);
  EXPECT_EQ(std::string(i.data.begin(), i.data.end()), "png");
  EXPECT_TRUE(node.clipboard.audios().empty());

  // Replaces the whole mask, so text is now off and audio on. The text count stays at 1, and the
  // audio count of 1 also shows that the earlier audio event was dropped, not held back for later.
  node.config.SetLink(kLinkAudio);  // read anew for every event
  reader->ProcessEvent(text);
  reader->ProcessEvent(audio);
  EXPECT_EQ(node.clipboard.texts().size(), 1u);
  EXPECT_EQ(node.clipboard.audios().size(), 1u);
}

TEST_F(ReaderTest, FileListsKeepFoldersAndDropFilesWithoutKeys) {
  ClipboardDataEvent event;
  auto* folder = event.mutable_file_list()->add_entries();
  folder->set_rel_name("d");
  folder->set_is_directory(true);
  auto* keyless = event.mutable_file_list()->add_entries();
  keyless->set_rel_name("d\\nokey");
  auto* file = event.mutable_file_list()->add_entries();
  file->set_rel_name("d\\f");
  file->set_size(12);
  file->set_access_key("KKKKKKKKKKKKKKKK");
  file->set_random_access(true);
  reader->ProcessEvent(event);
  ASSERT_EQ(node.clipboard.file_lists().size(), 1u);
  auto list = node.clipboard.file_lists()[0];
  // Three entries went in; the keyless file is gone, and the folder stays although it has no key
  // either.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].is_directory);
  EXPECT_EQ(list[0].reader, nullptr);
  EXPECT_TRUE(list[0].access_key.empty());
  EXPECT_EQ(list[1].rel, "d\\f");
  EXPECT_EQ(list[1].size, 12u);
  EXPECT_TRUE(list[1].random_access);
  EXPECT_EQ(list[1].access_key, "KKKKKKKKKKKKKKKK");
  // A file entry carries the client itself, through which its body can be fetched; the folder
  // above has no body and so a null reader.
  EXPECT_EQ(list[1].reader, client);

  // Every file without a key: still a (now empty) list. No entries at all: nothing.
  ClipboardDataEvent keyless_only;
  keyless_only.mutable_file_list()->add_entries()->set_rel_name("x");
  reader->ProcessEvent(keyless_only);
  ClipboardDataEvent no_entries;
  // Calling the mutable accessor marks the list as present while leaving it with zero entries,
  // unlike an event with no payload.
  no_entries.mutable_file_list();
  reader->ProcessEvent(no_entries);
  ASSERT_EQ(node.clipboard.file_lists().size(), 2u);
  EXPECT_TRUE(node.clipboard.file_lists()[1].empty());
}

TEST(ClientWithoutChannel, BodyReadsFailAtOnce) {
  Node node("nochannel");
  auto client = std::make_shared<CBSyncPeerClientImpl>(*node.manager, "1234", ClientTrust{}, 1,
                                                       "127.0.0.1", 1, 0);
  int status = 0;
  // The callback must run before AsyncReadData returns: it writes to a local by reference, and the
  // check below does not wait.
  client->AsyncReadData("k", 0, 4, [&](int s, const std::optional<Bytes>& data) {
    status = s;
    EXPECT_FALSE(data.has_value());
  });
  EXPECT_EQ(status, kReadRemoteFailed);
}

// A peer whose server answers every call with an AccessDataReply of `data_bytes` bytes.
class FixedReplyPeer : public grpc::CallbackGenericService {
 public:
  explicit FixedReplyPeer(std::size_t data_bytes) : data_bytes_(data_bytes) {
    auto tls = LoadServerTlsMaterial();
    grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    options.pem_key_cert_pairs.push_back({tls->server_key, tls->server_chain});
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, and BuildAndStart stores the chosen one in port_.
    // It stays 0 if binding fails, which the test checks before connecting.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port_);
    // A generic service receives calls to any method name, so the peer needs no generated service
    // code.
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  ~FixedReplyPeer() override { server_->Shutdown(); }
  int port() const { return port_; }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      // The buffers are members because gRPC uses them after StartRead and StartWriteAndFinish
      // return; they must live until OnDone.
      explicit Reactor(std::size_t data_bytes)
          : reply_(AccessDataReplyBuffer(Bytes(data_bytes, 7))) {
        StartRead(&request_);
      }
      void OnReadDone(bool ok) override {
        // A failed read means the client ended its side without sending a request, so there is
        // nothing to answer.
        if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "no request"));
        StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
      }
      // OnDone is the last callback gRPC makes on a reactor, so this is the one place where it may
      // delete itself.
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer request_;
      grpc::ByteBuffer reply_;
    };
    return new Reactor(data_bytes_);
  }

 private:
  const std::size_t data_bytes_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A body range is read whole up to the largest reply a server sends; a peer that answers with
// more than the 4 MiB every peer receives fails the read.
TEST(ClientBodyReads, RepliesOverTheMessageLimitFail) {
  // The limit itself must pass and two bytes more must fail, which pins the boundary closely; 1
  // MiB and 8 MiB lie well to either side.
  const struct {
    std::size_t data_bytes;
    bool ok;
  } cases[] = {{1 << 20, true},
               {static_cast<std::size_t>(kMaxAccessDataReplyBytes), true},
               {static_cast<std::size_t>(kMaxAccessDataReplyBytes) + 2, false},
               {std::size_t{8} << 20, false}};
  Node node("bodies");
  for (const auto& c : cases) {
    // Declared before the client, so at the end of each round the local client handle is released
    // before the server shuts down.
    FixedReplyPeer peer(c.data_bytes);
    ASSERT_NE(peer.port(), 0);
    auto client = std::make_shared<CBSyncPeerClientImpl>(*node.manager, "1234", ClientTrust{}, 1,
                                                         "127.0.0.1", peer.port(), 0);
    ASSERT_TRUE(client->CreateChannel());
    std::promise<std::pair<int, std::optional<Bytes>>> done;
    // Asks for 8 MiB in every case, as much as the largest reply holds, so a failure cannot come
    // from a reply longer than the requested range.
    client->AsyncReadData("k", 0, 8 << 20, [&](int status, std::optional<Bytes> data) {
      done.set_value({status, std::move(data)});
    });
    // Blocks until the callback has run, which may be on another thread; the promise accepts one
    // value, so a second callback would throw.
    auto [status, data] = done.get_future().get();
    EXPECT_EQ(status == kReadOk, c.ok) << c.data_bytes << " bytes";
    if (c.ok) {
      ASSERT_TRUE(data);
      EXPECT_EQ(data->size(), c.data_bytes);
    }
  }
}

}  // namespace
}  // namespace zelko::testing
