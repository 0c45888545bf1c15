// Text that is not UTF-8 between real peers over TLS on loopback: it must cost neither the
// event nor the stream.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "support/wine.h"
#include "sync_test_support.h"

namespace zelko::testing {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(WireCrossing, NameThatIsNotUtf8CrossesAndTheStreamGoesOn) {
  LogCapture log;
  Node a("alpha"), b("beta");
  ASSERT_TRUE(a.manager->Start());
  ASSERT_TRUE(b.manager->Start());
  a.manager->NotifyNewPeerFound(b.id(), "127.0.0.1", b.port(), PeerSource::kDiscovery);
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

// A peer that answers QueryInfo and then, on its one subscription, sends `events` (serialized
// ClipboardDataEvents, as they are: nothing checks them) and keeps the stream open.
class CarelessPeer : public grpc::CallbackGenericService {
 public:
  explicit CarelessPeer(const std::vector<std::string>& events)
      : events_(events.begin(), events.end()) {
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
    std::vector<grpc::Slice> replies;
    bool stay_open = false;
    if (context->method() == "/clipboardsync.ClipboardSyncService/QueryInfo") {
      clipboardsync::QueryInfoReply reply;
      reply.mutable_peer_info()->set_peer_id(kPeerId);
      reply.mutable_peer_info()->set_capabilities(15);
      reply.mutable_peer_info()->set_port(static_cast<std::uint32_t>(port_));
      replies.emplace_back(reply.SerializeAsString());
    } else if (context->method() == "/clipboardsync.ClipboardSyncService/SyncClipboard" &&
               ++subscriptions_ == 1) {
      replies = events_;  // slices share their bytes: a 44 MB event is not copied here
      stay_open = true;
    }
    return new Reactor(std::move(replies), stay_open);
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(std::vector<grpc::Slice> replies, bool stay_open)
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
        reply_ = grpc::ByteBuffer(&replies_[next_++], 1);
        StartWrite(&reply_);
      } else if (!stay_open_) {
        FinishOnce(grpc::Status::OK);
      }
    }
    void FinishOnce(const grpc::Status& status) {
      if (!finished_.exchange(true)) Finish(status);
    }
    std::vector<grpc::Slice> replies_;
    bool stay_open_;
    std::size_t next_ = 0;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    std::atomic<bool> finished_{false};
  };

  std::vector<grpc::Slice> events_;
  int port_ = 0;
  std::atomic<int> subscriptions_{0};
  std::unique_ptr<grpc::Server> server_;
};

std::string Serialized(const clipboardsync::ClipboardDataEvent& event) {
  return event.SerializeAsString();
}

clipboardsync::ClipboardDataEvent Text(const std::string& text) {
  clipboardsync::ClipboardDataEvent event;
  event.mutable_text_data()->set_text(text);
  return event;
}

TEST(WireCrossing, ReceivedNamesThatAreNotUtf8AreRepairedAndTheStreamStays) {
  LogCapture log;
  clipboardsync::ClipboardDataEvent careless;
  auto* entry = careless.mutable_file_list()->add_entries();
  entry->set_rel_name("caf\xE9.txt");
  entry->set_access_key("KKKKKKKKKKKKKKK\xE9");
  CarelessPeer peer({Serialized(careless), Serialized(Text("after"))});
  ASSERT_NE(peer.port(), 0);
  Node a("alpha");
  ASSERT_TRUE(a.manager->Start());
  a.manager->NotifyNewPeerFound(CarelessPeer::kPeerId, "127.0.0.1", peer.port(),
                                PeerSource::kDiscovery);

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

// The "html_code_page" setting reaches both directions of real links: a computer set to 1251
// reads a Cyrillic Windows peer's markup back into the bytes it stands for, and sends its own
// in that form, which a computer reading 1252 cannot all place.
TEST(WireCrossing, MarkupCrossesInTheCodePageTheSettingNames) {
  clipboardsync::ClipboardDataEvent cyrillic = Text("caf\xC3\xA9");
  cyrillic.mutable_text_data()->set_html("<i>caf\xD0\x93\xC2\xA9</i>");  // C3 A9 read in 1251
  CarelessPeer peer({Serialized(cyrillic)});
  ASSERT_NE(peer.port(), 0);
  Node a("alpha", "1234", kLinkText, true, 1251);
  ASSERT_TRUE(a.manager->Start());
  a.manager->NotifyNewPeerFound(CarelessPeer::kPeerId, "127.0.0.1", peer.port(),
                                PeerSource::kDiscovery);
  ASSERT_TRUE(a.clipboard.WaitForTexts(1));
  EXPECT_EQ(a.clipboard.texts().at(0).html, "<i>caf\xC3\xA9</i>");

  Node b("beta");
  ASSERT_TRUE(b.manager->Start());
  b.manager->NotifyNewPeerFound(a.id(), "127.0.0.1", a.port(), PeerSource::kDiscovery);
  ASSERT_TRUE(a.clipboard.WaitForObserversAdded(1));
  a.clipboard.Emit({0, 1, "", CBTextData{"x", "", "<i>caf\xC3\xA9</i>"}});
  ASSERT_TRUE(b.clipboard.WaitForTexts(1));
  EXPECT_EQ(b.clipboard.texts().at(0).html, "<i>caf?\xA9</i>");  // "Г" is not in 1252
}

std::int64_t StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
  }
  return -1;
}

void AppendVarint(std::string& out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7F) | 0x80));
  out.push_back(static_cast<char>(value));
}

// A list of `count` 44-byte entries, each a 1-byte file with a name and a key, formatted
// rather than built message by message (a million messages take seconds).
std::string ListEvent(std::size_t count) {
  std::string list;
  list.reserve(count * 44);
  char entry[64];
  for (std::size_t i = 0; i < count; ++i) {
    int n = std::snprintf(entry, sizeof entry,
                          "\x0a\x2a\x0a\x13hostile-1m\\f%07zu\x10\x01\x9a\x01\x10%016zu", i, i);
    list.append(entry, static_cast<std::size_t>(n));
  }
  std::string event("\x08\x01\x72", 3);
  AppendVarint(event, list.size());
  return event + list;
}

// A list over the received-entry bound is dropped from its bytes alone, before a single entry
// is parsed (no "get N file(s)" and no refusal from the mapping), and the same stream delivers
// the next event. The memory figures are printed: what parsing the list first used to cost.
TEST(WireCrossing, ListOverTheEntryBoundIsDroppedUnparsedAndTheStreamGoesOn) {
  ZELKO_SKIP_LARGE_MESSAGES_UNDER_WINE();
  for (std::size_t count : {std::size_t{70000}, std::size_t{1000000}}) {
    SCOPED_TRACE(count);
    LogCapture log;
    CarelessPeer peer({ListEvent(count), Serialized(Text("after the list"))});
    ASSERT_NE(peer.port(), 0);
    Node a("alpha");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from here
    const std::int64_t base = StatusKiB("VmRSS:");
    ASSERT_TRUE(a.manager->Start());
    a.manager->NotifyNewPeerFound(CarelessPeer::kPeerId, "127.0.0.1", peer.port(),
                                  PeerSource::kDiscovery);

    ASSERT_TRUE(a.clipboard.WaitForTexts(1, std::chrono::seconds(30)));
    EXPECT_EQ(a.clipboard.texts().at(0).text, "after the list");
    std::printf("list of %zu entries: VmRSS +%.1f MiB, peak +%.1f MiB\n", count,
                static_cast<double>(StatusKiB("VmRSS:") - base) / 1024.0,
                static_cast<double>(StatusKiB("VmHWM:") - base) / 1024.0);
    EXPECT_TRUE(a.clipboard.file_lists().empty());
    EXPECT_EQ(log.Count("dropped a list of more than 65536 entries from peer ca7e1e55 unread"), 1);
    EXPECT_EQ(log.Count("file(s) from peer"), 0);
    EXPECT_EQ(log.Count("refused a list"), 0);
    EXPECT_EQ(log.Count("CbEventStreamReader: finished"), 0);
    EXPECT_EQ(peer.subscriptions(), 1);
    a.manager->Stop();
  }
}

}  // namespace
}  // namespace zelko::testing
