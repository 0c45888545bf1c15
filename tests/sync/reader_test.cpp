#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "sync/cb_event_stream_reader.h"
#include "sync/cb_sync_peer_client_impl.h"
#include "sync_test_support.h"

namespace zelko::testing {
namespace {

using clipboardsync::ClipboardDataEvent;

// Feeds events straight to a reader's ProcessEvent: what reaches the clipboard, by kind and by
// the "link" setting at the time of the event.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_shared<CBSyncPeerClientImpl>(*node.manager, "1234", 0x55, "127.0.0.1", 1, 0);
    // Never connected: the reader is not started.
    auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    reader = std::make_unique<CbEventStreamReader>(channel, node.manager->tracker(), 0x55, client);
  }
  void TearDown() override { reader.reset(); }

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
  EXPECT_EQ(t.text + t.html + t.rtf + t.mime, "thrtext/plain");
  ASSERT_EQ(node.clipboard.images().size(), 1u);
  auto i = node.clipboard.images()[0];
  EXPECT_EQ(i.width, 3);
  EXPECT_EQ(i.height, 4);
  EXPECT_EQ(std::string(i.data.begin(), i.data.end()), "png");
  EXPECT_TRUE(node.clipboard.audios().empty());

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
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].is_directory);
  EXPECT_EQ(list[0].reader, nullptr);
  EXPECT_TRUE(list[0].access_key.empty());
  EXPECT_EQ(list[1].rel, "d\\f");
  EXPECT_EQ(list[1].size, 12u);
  EXPECT_TRUE(list[1].random_access);
  EXPECT_EQ(list[1].access_key, "KKKKKKKKKKKKKKKK");
  EXPECT_EQ(list[1].reader, client);

  // Every file without a key: still a (now empty) list. No entries at all: nothing.
  ClipboardDataEvent keyless_only;
  keyless_only.mutable_file_list()->add_entries()->set_rel_name("x");
  reader->ProcessEvent(keyless_only);
  ClipboardDataEvent no_entries;
  no_entries.mutable_file_list();
  reader->ProcessEvent(no_entries);
  ASSERT_EQ(node.clipboard.file_lists().size(), 2u);
  EXPECT_TRUE(node.clipboard.file_lists()[1].empty());
}

TEST(ClientWithoutChannel, BodyReadsFailAtOnce) {
  Node node("nochannel");
  auto client = std::make_shared<CBSyncPeerClientImpl>(*node.manager, "1234", 1, "127.0.0.1", 1, 0);
  int status = 0;
  client->AsyncReadData("k", 0, 4, [&](int s, std::optional<Bytes> data) {
    status = s;
    EXPECT_FALSE(data.has_value());
  });
  EXPECT_EQ(status, kReadRemoteFailed);
}

}  // namespace
}  // namespace zelko::testing
