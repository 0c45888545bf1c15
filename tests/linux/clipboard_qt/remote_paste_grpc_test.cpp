// Pasting a peer's file through the mount, its body fetched over real gRPC/TLS on loopback from
// an in-process sync server.
#include <sys/stat.h>

#include <QUrl>
#include <filesystem>

#include "clipboard/fake_remote_reader.h"
#include "clipboard/simple_file_data_provider.h"
#include "linux/clipboard_qt/clipboard_fixture.h"
#include "sync/cb_sync_peer_client_impl.h"
#include "sync/sync_test_support.h"

using namespace zelko;
using namespace zelko::testing;
namespace fs = std::filesystem;

namespace {

// Runs both computers in one process: source_ holds the real files and serves them, while sink_
// stands for the side that pastes. The clipboard and its mount come from the base fixture, and the
// client passed as an entry's reader links the two.
class RemotePaste : public ClipboardQtFixture {
 protected:
  void SetUp() override {
    ClipboardQtFixture::SetUp();
    ASSERT_TRUE(source_.manager->Start());
    ASSERT_TRUE(sink_.manager->Start());
  }
  // The clipboard goes first, as its entries may still use the client. The client was built on
  // sink_'s manager, so it is released before the managers stop.
  void TearDown() override {
    ClipboardQtFixture::TearDown();
    client_.reset();
    source_.manager->Stop();
    sink_.manager->Stop();
  }

  // A file of `size` bytes on the source computer, offered under a fresh access key.
  CBRemoteFileEntry Offer(const std::string& name, std::size_t size) {
    const fs::path path = dir_.path() / ("source-" + name);
    {
      // The inner scope closes the stream, so the whole file is on disk before the provider is
      // created for it.
      std::ofstream out(path, std::ios::binary);
      const Bytes block = PatternBytes(1024 * 1024, static_cast<std::uint32_t>(size));
      // Writes the same block repeatedly and cuts the last one: a size of 1.5 MiB gives one write
      // of 1 MiB and one of 512 KiB.
      for (std::size_t done = 0; done < size; done += block.size()) {
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min(block.size(), size - done)));
      }
    }
    auto provider = std::make_shared<SimpleFileDataProvider>(*pool_, path);
    // The first offer creates the client and later offers in the same test share it.
    if (!client_) {
      client_ = std::make_shared<CBSyncPeerClientImpl>(*sink_.manager, "1234",
                                                       PairedTrust(sink_, source_), source_.id(),
                                                       "127.0.0.1", source_.port(), sink_.port());
      // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
      // returns a value.
      EXPECT_TRUE(client_->CreateChannel());
    }
    CBRemoteFileEntry entry;
    entry.rel = name;
    entry.size = size;
    entry.random_access = true;
    entry.last_write_time = 1700000000;
    // The key ties the entry to this provider on the source side; the entry itself carries no path
    // from the source computer.
    entry.access_key = source_.access_keys.Register(1, provider);
    entry.reader = client_;
    sources_[name] = path;
    return entry;
  }

  fs::path PastedPath() {
    const std::string uris = XclipGet("text/uri-list");
    return QUrl::fromEncoded(QByteArray::fromStdString(uris.substr(0, uris.find('\r'))))
        .toLocalFile()
        .toStdString();
  }

  Node source_{"source"};
  Node sink_{"sink"};
  std::shared_ptr<CBSyncPeerClientImpl> client_;
  std::map<std::string, fs::path> sources_;
};

}  // namespace

TEST_F(RemotePaste, A100MegabyteFileCrossesThroughTheMount) {
  ASSERT_TRUE(clipboard_->remote_files_mounted());
  auto entry = Offer("movie.bin", 100 * 1024 * 1024);
  ASSERT_TRUE(FromPeerThread([&] { return clipboard_->SetFiles({entry}); }));
  const fs::path pasted = PastedPath();
  // A pasted file lies two levels below the mount point: the list's folder, then the file.
  EXPECT_EQ(pasted.parent_path().parent_path(), clipboard_->remote_mount_point());
  ChildProcess cmp({"cmp", sources_["movie.bin"].string(), pasted.string()});
  ASSERT_TRUE(PumpUntil([&] { return cmp.Poll().has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(cmp.Poll(), 0);
}

TEST_F(RemotePaste, APeerThatStopsMidReadGivesAnIoError) {
  auto entry = Offer("part.bin", 16 * 1024 * 1024);
  ASSERT_TRUE(FromPeerThread([&] { return clipboard_->SetFiles({entry}); }));
  const fs::path pasted = PastedPath();
  int fd = ::open(pasted.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Bytes buffer(64 * 1024);
  // A full first read proves that the connection works, so the later error comes from the stop and
  // not from the setup.
  ASSERT_EQ(::pread(fd, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(buffer.size()));
  source_.manager->Stop();  // the peer goes away in the middle of the paste
  ssize_t n = 0;
  off_t offset = static_cast<off_t>(buffer.size());
  // What was already fetched ahead may still come; beyond it the read fails, and soon.
  while ((n = ::pread(fd, buffer.data(), buffer.size(), offset)) > 0) offset += n;
  // The loop also ends on 0, which would mean a normal end of file. Only -1 shows that the cut-off
  // file was not passed off as complete.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_LT(offset, 16 * 1024 * 1024);
  ::close(fd);
}

TEST_F(RemotePaste, APeerThatNeverAnswersGivesAnIoErrorAtTheDeadline) {
  // Something listens on this port but gives no answer, so the channel can be created and only the
  // read has to wait.
  SilentListener silent;
  auto client = std::make_shared<CBSyncPeerClientImpl>(*sink_.manager, "1234", ClientTrust{}, 77,
                                                       "127.0.0.1", silent.port(), sink_.port());
  ASSERT_TRUE(client->CreateChannel());
  CBRemoteFileEntry entry;
  entry.rel = "never.bin";
  entry.size = 1000;
  entry.random_access = true;
  entry.access_key = "AAAAAAAAAAAAAAAA";
  entry.reader = client;
  ASSERT_TRUE(FromPeerThread([&] { return clipboard_->SetFiles({entry}); }));
  int fd = ::open(PastedPath().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char byte;
  // One byte is enough to make the mount ask the peer.
  EXPECT_EQ(::read(fd, &byte, 1), -1);  // after the read deadline of this fixture (1.5 s)
  EXPECT_EQ(errno, EIO);
  ::close(fd);
}
