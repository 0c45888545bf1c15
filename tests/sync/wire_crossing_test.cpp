// Text that is not UTF-8 between real peers over TLS on loopback: it must cost neither the
// event nor the stream.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>

#include "sync_test_support.h"

namespace zelko::testing {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(WireCrossing, NameThatIsNotUtf8CrossesAndTheStreamGoesOn) {
  LogCapture log;
  Node a("alpha"), b("beta");
  ASSERT_TRUE(a.manager->Start());
  ASSERT_TRUE(b.manager->Start());
  a.manager->NotifyNewPeerFound(b.id(), "127.0.0.1", b.port(), 0);
  ASSERT_TRUE(b.clipboard.WaitForObserversAdded(1));

  // A Latin-1 name from a Linux disk, as a folder walk reads it.
  CBFileList files{{"caf\xE9", 0, 0x10, 0, 0, 0, true, false, nullptr}};
  b.clipboard.Emit({0, 1, "", files});
  ASSERT_TRUE(a.clipboard.WaitForFileLists(1));
  EXPECT_EQ(a.clipboard.file_lists().at(0).at(0).rel, "caf" + kReplacement);

  b.clipboard.Emit({0, 2, "", CBTextData{"after", "", "<i>caf\xC3\xA9 \xE2\x9C\x93</i>"}});
  ASSERT_TRUE(a.clipboard.WaitForTexts(1));
  EXPECT_EQ(a.clipboard.texts().at(0).html, "<i>caf\xC3\xA9 \xE2\x9C\x93</i>");
  EXPECT_EQ(log.Count("CbEventStreamReader: finished"), 0);
}

// A peer that answers QueryInfo and then, on its one subscription, sends an event whose names
// are not UTF-8 (as a peer that does not check what it sends does) and then a text.
class CarelessPeer : public grpc::CallbackGenericService {
 public:
  CarelessPeer() {
    grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    auto tls = LoadServerTlsMaterial();
    options.pem_key_cert_pairs.push_back({tls->server_key, tls->server_chain});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  ~CarelessPeer() override { server_->Shutdown(std::chrono::system_clock::now()); }

  int port() const { return port_; }
  int subscriptions() const { return subscriptions_; }
  static constexpr std::uint64_t kPeerId = 0xca7e1e55;

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    std::vector<std::string> replies;
    bool stay_open = false;
    if (context->method() == "/clipboardsync.ClipboardSyncService/QueryInfo") {
      clipboardsync::QueryInfoReply reply;
      reply.mutable_peer_info()->set_peer_id(kPeerId);
      reply.mutable_peer_info()->set_capabilities(15);
      reply.mutable_peer_info()->set_port(static_cast<std::uint32_t>(port_));
      replies.push_back(reply.SerializeAsString());
    } else if (context->method() == "/clipboardsync.ClipboardSyncService/SyncClipboard" &&
               ++subscriptions_ == 1) {
      clipboardsync::ClipboardDataEvent files;
      auto* entry = files.mutable_file_list()->add_entries();
      entry->set_rel_name("caf\xE9.txt");
      entry->set_access_key("KKKKKKKKKKKKKKK\xE9");
      clipboardsync::ClipboardDataEvent text;
      text.mutable_text_data()->set_text("after");
      replies = {files.SerializeAsString(), text.SerializeAsString()};
      stay_open = true;
    }
    return new Reactor(std::move(replies), stay_open);
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(std::vector<std::string> replies, bool stay_open)
        : replies_(std::move(replies)), stay_open_(stay_open) {
      StartRead(&request_);
    }
    void OnReadDone(bool) override { WriteNext(); }
    void OnWriteDone(bool ok) override {
      if (ok) {
        WriteNext();
      } else {
        FinishOnce(grpc::Status(grpc::StatusCode::INTERNAL, "write failed"));
      }
    }
    void OnCancel() override { FinishOnce(grpc::Status::CANCELLED); }
    void OnDone() override { delete this; }

   private:
    void WriteNext() {
      if (next_ < replies_.size()) {
        grpc::Slice slice(replies_[next_++]);
        reply_ = grpc::ByteBuffer(&slice, 1);
        StartWrite(&reply_);
      } else if (!stay_open_) {
        FinishOnce(grpc::Status::OK);
      }
    }
    void FinishOnce(const grpc::Status& status) {
      if (!finished_.exchange(true)) Finish(status);
    }
    std::vector<std::string> replies_;
    bool stay_open_;
    std::size_t next_ = 0;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    std::atomic<bool> finished_{false};
  };

  int port_ = 0;
  std::atomic<int> subscriptions_{0};
  std::unique_ptr<grpc::Server> server_;
};

TEST(WireCrossing, ReceivedNamesThatAreNotUtf8AreRepairedAndTheStreamStays) {
  LogCapture log;
  CarelessPeer peer;
  ASSERT_NE(peer.port(), 0);
  Node a("alpha");
  ASSERT_TRUE(a.manager->Start());
  a.manager->NotifyNewPeerFound(CarelessPeer::kPeerId, "127.0.0.1", peer.port(), 0);

  ASSERT_TRUE(a.clipboard.WaitForFileLists(1));
  auto files = a.clipboard.file_lists().at(0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rel, "caf" + kReplacement + ".txt");
  EXPECT_EQ(files[0].access_key, "KKKKKKKKKKKKKKK" + kReplacement);
  ASSERT_TRUE(a.clipboard.WaitForTexts(1));  // the same stream, still open
  EXPECT_EQ(a.clipboard.texts().at(0).text, "after");
  EXPECT_EQ(peer.subscriptions(), 1);
  EXPECT_EQ(log.Count("sent text that is not UTF-8"), 1);
  EXPECT_EQ(log.Count("CbEventStreamReader: finished"), 0);
  a.manager->Stop();
}

}  // namespace
}  // namespace zelko::testing
