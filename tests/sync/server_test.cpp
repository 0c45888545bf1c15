/*
 * Starts a sync server and drives it with raw gRPC calls, checking the status, message and payload
 * that each call gives back. The fixture brings up the server, a client and two registered file
 * keys for each test, and its helpers turn one call into one status. Tests that need another link
 * setting or a second manager build their own nodes. Clipboard events are emitted only after the
 * server has registered the expected observers, and open streams are cancelled before they are
 * finished.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "clipboard/simple_file_data_provider.h"
#include "common/thread_pool.h"
#include "sync/cb_sync_peer_server_impl.h"
#include "sync_test_support.h"

namespace zelko::testing {
namespace {

using clipboardsync::ClipboardDataEvent;
using grpc::StatusCode;

enum class Method { kQueryInfo, kSyncClipboard, kAccessData, kPing };

// Returns the written bytes so that tests can compare ranges. The i / 251 term keeps the pattern
// from repeating every 256 bytes: byte 0 is 0, but byte 256 is (1792 + 1) & 0xFF = 1, so a read
// that is off by 256 shows up.
std::string WriteFile(const std::filesystem::path& path, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes googletest skip the test body, so tests can rely on the client
    // and both keys being set.
    ASSERT_TRUE(server.manager->Start());
    client = std::make_unique<RawClient>(server.port());
    // Larger than one reply may carry, so the clamp can be tested without reaching the end of the
    // file.
    file_bytes = WriteFile(dir.path() / "body.bin", 5'000'000);
    file_key = server.access_keys.Register(
        1, std::make_shared<SimpleFileDataProvider>(pool, dir.path() / "body.bin"));
    // The file is never created: registering its provider still yields a key, and the failure
    // appears only when the key is read.
    missing_key = server.access_keys.Register(
        1, std::make_shared<SimpleFileDataProvider>(pool, dir.path() / "missing.bin"));
  }

  // Reads until the server ends the stream, so it fits requests that are refused. An accepted
  // subscription would keep the loop waiting for further events.
  grpc::Status SyncStatus(const std::optional<std::string>& auth,
                          const clipboardsync::ClipboardSyncRequest& request) {
    auto context = client->Context(auth);
    auto reader = client->stub().SyncClipboard(context.get(), request);
    ClipboardDataEvent event;
    while (reader->Read(&event)) {
    }
    return reader->Finish();
  }

  grpc::Status AccessStatus(const std::optional<std::string>& auth, const std::string& key,
                            std::int64_t offset, std::int64_t length, std::string* data = nullptr) {
    clipboardsync::AccessDataRequest request;
    request.set_access_key(key);
    request.set_offset(offset);
    request.set_length(length);
    clipboardsync::AccessDataReply reply;
    // The temporary context lives until the end of this full expression, which covers the whole
    // blocking call.
    auto status = client->stub().AccessData(client->Context(auth).get(), request, &reply);
    if (data) *data = reply.data();
    return status;
  }

  grpc::Status CallWith(Method method, const std::optional<std::string>& auth) {
    switch (method) {
      case Method::kQueryInfo: {
        clipboardsync::QueryInfoReply reply;
        return client->stub().QueryInfo(client->Context(auth).get(), {}, &reply);
      }
      case Method::kSyncClipboard: {
        clipboardsync::ClipboardSyncRequest request;
        request.mutable_peer_info()->set_peer_id(5);
        return SyncStatus(auth, request);  // no capabilities: refused if the auth passes
      }
      case Method::kAccessData:
        return AccessStatus(auth, file_key, 0, 4);
      case Method::kPing: {
        clipboardsync::PingReply reply;
        return client->stub().Ping(client->Context(auth).get(), {}, &reply);
      }
    }
    // Reached only by a value outside the enumerators, as each case above returns.
    return grpc::Status::CANCELLED;
  }

  // The server accepts a token once, so every call needs a new one. A token kept for a second call
  // would be refused as UNAUTHENTICATED.
  std::string Token() { return RawClient::Token("1234"); }

  // Declaration order matters, as members are destroyed in reverse: the client goes before the
  // server, the server before the pool its file providers use, and the directory last.
  TempDir dir;
  std::unique_ptr<ThreadPool> pool_owner = std::make_unique<ThreadPool>(2);
  // Bound to *pool_owner, so it has to be declared after it.
  ThreadPool& pool = *pool_owner;
  Node server{"server"};
  std::unique_ptr<RawClient> client;
  std::string file_bytes;
  std::string file_key;
  std::string missing_key;
};

TEST_F(ServerTest, EveryMethodRefusesCallsWithoutAValidProof) {
  // Covers no token at all, a malformed one, and a well-formed one made from another PIN. All
  // three must get the same answer.
  const std::optional<std::string> bad_auths[] = {std::nullopt, std::string("not-a-token"),
                                                  RawClient::Token("9999")};
  for (Method method :
       {Method::kQueryInfo, Method::kSyncClipboard, Method::kAccessData, Method::kPing}) {
    for (const auto& auth : bad_auths) {
      auto status = CallWith(method, auth);
      EXPECT_EQ(status.error_code(), StatusCode::UNAUTHENTICATED)
          << static_cast<int>(method) << " " << auth.value_or("(none)");
      EXPECT_EQ(status.error_message(), "Unmatched peer");
    }
  }
  // The same calls with a valid proof get past the check.
  EXPECT_TRUE(CallWith(Method::kQueryInfo, Token()).ok());
  EXPECT_TRUE(CallWith(Method::kPing, Token()).ok());
  EXPECT_TRUE(CallWith(Method::kAccessData, Token()).ok());
  EXPECT_EQ(CallWith(Method::kSyncClipboard, Token()).error_code(), StatusCode::INVALID_ARGUMENT);
}

TEST_F(ServerTest, StatusTable) {
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    StatusCode code;
    const char* message;
  };
  auto sync_with = [this](std::optional<std::pair<std::uint64_t, std::uint32_t>> info) {
    clipboardsync::ClipboardSyncRequest request;
    if (info) {
      // mutable_peer_info() creates the submessage, so a pair of zeros still counts as present.
      // Only nullopt leaves it unset and gets "No peer info".
      auto* peer = request.mutable_peer_info();
      peer->set_peer_id(info->first);
      peer->set_capabilities(info->second);
    }
    return SyncStatus(Token(), request);
  };
  // Rows hold calls instead of results, so each runs inside the loop, in table order, and makes
  // its token just before use.
  const Case cases[] = {
      {"no peer info", [&] { return sync_with(std::nullopt); }, StatusCode::INVALID_ARGUMENT,
       "No peer info"},
      {"empty peer info",
       [&] {
         // Both the id and the capabilities are missing here; the expected message shows that the
         // id is checked first.
         return sync_with(std::pair{0ull, 0u});
       },
       StatusCode::INVALID_ARGUMENT, "No peer id"},
      {"no peer id",
       [&] {
         return sync_with(std::pair{0ull, 15u});
       },
       StatusCode::INVALID_ARGUMENT, "No peer id"},
      {"no capabilities",
       [&] {
         return sync_with(std::pair{7ull, 0u});
       },
       StatusCode::INVALID_ARGUMENT, "No capabilities"},
      {"cannot watch",
       [&] {
         // Id 7 with capabilities 15 passes the argument checks, so the call gets as far as the
         // clipboard. The flag is reset before returning because the server is shared with the
         // rest of the test.
         server.clipboard.refuse_observers = true;
         auto status = sync_with(std::pair{7ull, 15u});
         server.clipboard.refuse_observers = false;
         return status;
       },
       StatusCode::INTERNAL, "Failed to watch clipboard"},
      {"empty key", [&] { return AccessStatus(Token(), "", 0, 4); }, StatusCode::INVALID_ARGUMENT,
       "Access key is required"},
      {"unknown key", [&] { return AccessStatus(Token(), "AAAAAAAAAAAAAAAA", 0, 4); },
       StatusCode::NOT_FOUND, "Reader not found"},
      {"read fails", [&] { return AccessStatus(Token(), missing_key, 0, 4); }, StatusCode::INTERNAL,
       "Read failed"},
      {"offset before start", [&] { return AccessStatus(Token(), file_key, -2, 4); },
       StatusCode::INTERNAL, "Read failed"},
      {"negative length", [&] { return AccessStatus(Token(), file_key, 0, -1); },
       StatusCode::INTERNAL, "Read failed"},
      {"huge negative length", [&] { return AccessStatus(Token(), file_key, 0, INT64_MIN); },
       StatusCode::INTERNAL, "Read failed"},
      {"ping", [&] { return CallWith(Method::kPing, Token()); }, StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    auto status = c.call();
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
  }
  // A refused subscription (even one refused after the checks) never links back.
  EXPECT_EQ(server.manager->GetClientCount(), 0u);
  EXPECT_EQ(server.clipboard.observer_count(), 0);
}

TEST_F(ServerTest, AccessDataServesRangesAndClampsToTheMessageLimit) {
  struct Case {
    std::int64_t offset, length;
    // Kept apart from the requested offset: -1 is served from 0, and substr would throw for
    // 6'000'000, which lies beyond the 5'000'000 bytes of the file.
    std::size_t expect_offset, expect_size;
  };
  // In the row at offset 100 the clamped range ends at 4'194'399, still inside the file, so it is
  // the limit and not the end of the file that shortens the reply.
  const Case cases[] = {
      {0, 10, 0, 10},
      {-1, 4, 0, 4},                            // -1 reads from the start
      {4'999'998, 10, 4'999'998, 2},            // short at the end
      {6'000'000, 10, 0, 0},                    // past the end
      {0, 0, 0, 0},                             // empty request
      {100, 64 * 1024 * 1024, 100, 4'194'299},  // served up to the limit
      {0, INT64_MAX, 0, 4'194'299},             // never allocated as asked
  };
  for (const auto& c : cases) {
    std::string data;
    auto status = AccessStatus(Token(), file_key, c.offset, c.length, &data);
    ASSERT_TRUE(status.ok()) << c.offset << "+" << c.length << ": " << status.error_message();
    EXPECT_EQ(data.size(), c.expect_size) << c.offset << "+" << c.length;
    EXPECT_EQ(data, file_bytes.substr(c.expect_offset, c.expect_size));
  }
  // Ties the literal in the two clamped rows to the server's constant, which is 5 bytes below the
  // 4 MiB that gRPC accepts in a message by default.
  EXPECT_EQ(kMaxAccessDataReplyBytes, 4'194'299);
}

TEST(ServerDescription, QueryInfoAndEventsFollowTheLinkSetting) {
  Node server("textonly", "1234", kLinkText);
  ASSERT_TRUE(server.manager->Start());
  RawClient client(server.port());
  clipboardsync::QueryInfoReply reply;
  ASSERT_TRUE(
      client.stub().QueryInfo(client.Context(RawClient::Token("1234")).get(), {}, &reply).ok());
  const auto& info = reply.peer_info();
  EXPECT_EQ(info.peer_id(), server.id());
  EXPECT_EQ(info.capabilities(), 1u);
  EXPECT_EQ(info.port(), static_cast<std::uint32_t>(server.port()));
  EXPECT_EQ(info.system_type(), clipboardsync::SYSTEM_TYPE_LINUX);
  EXPECT_EQ(info.device_name(), "textonly");
  EXPECT_EQ(info.user_name(), "user-textonly");

  // A subscriber that accepts everything still gets only what this side links.
  clipboardsync::ClipboardSyncRequest request;
  request.mutable_peer_info()->set_peer_id(42);
  request.mutable_peer_info()->set_capabilities(15);
  auto context = client.Context(RawClient::Token("1234"));
  auto reader = client.stub().SyncClipboard(context.get(), request);
  // The client gets its reader back before the server has necessarily added the observer, so
  // emitting without this wait could miss the subscription.
  ASSERT_TRUE(server.clipboard.WaitForObservers(1));
  // The image is emitted before the text, so receiving the text first shows that the image was
  // held back, with no need to wait out a timeout.
  server.clipboard.Emit({0, 1, "", CBImageData{1, 1, std::make_shared<Bytes>(Bytes{1, 2})}});
  server.clipboard.Emit({0, 2, "text/plain", CBTextData{"after", "", ""}});
  ClipboardDataEvent event;
  ASSERT_TRUE(reader->Read(&event));
  ASSERT_TRUE(event.has_text_data());
  EXPECT_EQ(event.text_data().text(), "after");
  EXPECT_EQ(event.mime(), "text/plain");
  EXPECT_EQ(event.timestamp(), 2);
  // The server keeps the subscription open, so without the cancel Finish would go on waiting for a
  // status.
  context->TryCancel();
  reader->Finish();
  // The subscriber's port was 0: no link back.
  EXPECT_EQ(server.manager->GetClientCount(), 0u);
}

TEST_F(ServerTest, SubscribersGetTheirKindsSameKeysAndTheNewestPendingEvent) {
  // The context is handed to the caller because it must outlive the returned reader.
  auto subscribe = [this](std::uint64_t id, std::uint32_t caps,
                          std::unique_ptr<grpc::ClientContext>& context) {
    clipboardsync::ClipboardSyncRequest request;
    request.mutable_peer_info()->set_peer_id(id);
    request.mutable_peer_info()->set_capabilities(caps);
    context = client->Context(Token());
    // If an expected event never comes, Read returns false at the deadline and the test fails
    // instead of hanging.
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return client->stub().SyncClipboard(context.get(), request);
  };
  // Declared before the readers, so the readers are destroyed first.
  std::unique_ptr<grpc::ClientContext> text_context, file_context_a, file_context_b;
  auto text_only = subscribe(11, clipboardsync::PEER_CAPBILITIES_CB_TEXT, text_context);
  auto files_a = subscribe(12, 15, file_context_a);
  auto files_b = subscribe(13, clipboardsync::PEER_CAPBILITIES_CB_FILE, file_context_b);
  ASSERT_TRUE(server.clipboard.WaitForObservers(3));

  CBFileList files;
  files.push_back({"dir", 0, 0x10, 0, 0, 0, true, false, nullptr});
  // The values 1, 2 and 3 differ so that last_write_time, expected to be 3 below, cannot pass with
  // a neighbouring field's value.
  files.push_back({"dir\\body.bin", 5'000'000, 0x20, 1, 2, 3, false, true,
                   std::make_shared<SimpleFileDataProvider>(pool, dir.path() / "body.bin")});
  // A plain file without a provider: like the folder, it must be announced with an empty key.
  files.push_back({"dir\\nobody", 0, 0x20, 0, 0, 0, false, false, nullptr});
  server.clipboard.Emit({0, 5, "", files});

  ClipboardDataEvent a, b;
  ASSERT_TRUE(files_a->Read(&a));
  ASSERT_TRUE(files_b->Read(&b));
  ASSERT_EQ(a.file_list().entries_size(), 3);
  const auto& folder = a.file_list().entries(0);
  const auto& body = a.file_list().entries(1);
  EXPECT_TRUE(folder.is_directory());
  EXPECT_TRUE(folder.access_key().empty());
  EXPECT_EQ(body.rel_name(), "dir\\body.bin");
  EXPECT_EQ(body.size(), 5'000'000);
  EXPECT_EQ(body.last_write_time(), 3);
  EXPECT_TRUE(body.random_access());
  EXPECT_EQ(body.access_key().size(), 16u);
  EXPECT_TRUE(a.file_list().entries(2).access_key().empty());
  // File lists are built anew for each subscriber, so equal keys show that registering the same
  // body again gives back the existing key.
  EXPECT_EQ(b.file_list().entries(1).access_key(), body.access_key());
  // The announced key serves the body.
  std::string data;
  ASSERT_TRUE(AccessStatus(Token(), body.access_key(), 1000, 16, &data).ok());
  EXPECT_EQ(data, file_bytes.substr(1000, 16));

  // Bursts: at most one write outstanding, only the newest waits, and the stream survives.
  for (int i = 0; i < 50; ++i)
    server.clipboard.Emit({0, i, "", CBTextData{"t" + std::to_string(i), "", ""}});
  ClipboardDataEvent event;
  int received = 0;
  // Starting at 0 also requires the first event to carry a positive sequence. After that, a
  // repeated or older event fails the comparison.
  std::int32_t last_sequence = 0;
  // How many texts arrive depends on timing, since a waiting event gives way to a newer one.
  // Nothing follows "t49", so it cannot be replaced and is a sure end for the loop. If the stream
  // breaks earlier, the check after the loop fails.
  while (text_only->Read(&event)) {
    ASSERT_TRUE(event.has_text_data()) << "a text-only subscriber got another kind";
    EXPECT_GT(event.sequence(), last_sequence);
    last_sequence = event.sequence();
    ++received;
    if (event.text_data().text() == "t49") break;
  }
  EXPECT_EQ(event.text_data().text(), "t49");
  EXPECT_LE(received, 50);
  // All three streams are cancelled before any is finished; files_a also accepts text and still
  // has unread events from the burst.
  text_context->TryCancel();
  file_context_a->TryCancel();
  file_context_b->TryCancel();
  text_only->Finish();
  files_a->Finish();
  files_b->Finish();
  // Cancelling on the client side must also remove the observers on the server.
  EXPECT_TRUE(server.clipboard.WaitForNoObservers());
}

TEST(ServerStart, TakenPortFailsAndManagerStaysStopped) {
  Node first("first");
  ASSERT_TRUE(first.manager->Start());
  MemorySettings settings;
  ConfigManager config(settings, "second");
  // Without a code Start would fail anyway, as the last case shows, so setting one leaves the
  // taken port as the reason.
  config.SetCode("1234");
  MemoryClipboard clipboard;
  AccessKeyRegistry keys;
  SyncEnvironment env;
  env.config = &config;
  env.clipboard = &clipboard;
  env.access_keys = &keys;
  env.port = static_cast<std::uint16_t>(first.port());
  env.listen_address = "127.0.0.1";
  env.computer_name = "second";
  env.user_name = "u";
  // Declared after everything env points to, so the manager is destroyed before the objects it
  // uses.
  ClipboardSyncManager second(env);
  EXPECT_FALSE(second.Start());
  EXPECT_FALSE(second.IsRunning());

  // An empty code must keep the manager from starting, whatever port it is given.
  Node no_pin("nopin", "");
  EXPECT_FALSE(no_pin.manager->Start());
  EXPECT_FALSE(no_pin.manager->IsRunning());
}

}  // namespace
}  // namespace zelko::testing
