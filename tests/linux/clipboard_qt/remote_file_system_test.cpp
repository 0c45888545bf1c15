/*
 * Mounts RemoteFileSystem through FUSE inside a temporary folder and tests it with plain system
 * calls, as a pasting program would use it. Each list goes from File entries through
 * CheckReceivedList into AddList, which returns the folder the list is shown under. Reads on files
 * in that folder come back as requests to the entry's reader: a fake whose mode can be switched,
 * or a synthetic one for huge sizes. Options have to be set before the mount is started, and open
 * descriptors matter because they keep a list alive.
 */
#include "linux/clipboard_qt/remote_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>

#include "clipboard/fake_remote_reader.h"
#include "linux/clipboard_qt/child_process.h"
#include "temp_dir.h"

using namespace zelko;
using namespace zelko::testing;
namespace fs = std::filesystem;

namespace {

// Seekable unless the last argument says otherwise. The fixed write time is what the first test
// expects to find again in st_mtime.
CBRemoteFileEntry File(const std::string& rel, std::uint64_t size, const std::string& key,
                       std::shared_ptr<CBRemoteDataReader> reader, bool random_access = true) {
  CBRemoteFileEntry e;
  e.rel = rel;
  e.size = size;
  e.last_write_time = 1600000000;
  e.random_access = random_access;
  e.access_key = key;
  e.reader = std::move(reader);
  return e;
}

// read(2) at an offset; errno on failure.
struct ReadResult {
  ssize_t n;
  int error;
  Bytes data;
};
// Uses pread, so the descriptor's own position never moves and calls on one descriptor don't
// depend on each other. The errno value is taken before the buffer is resized, as later calls may
// change it. A failed read and a read at the end both give empty data, so callers tell them apart
// by n: -1 against 0.
ReadResult ReadAt(int fd, off_t offset, std::size_t size) {
  Bytes buffer(size);
  ssize_t n = ::pread(fd, buffer.data(), size, offset);
  int error = n < 0 ? errno : 0;
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return {n, error, buffer};
}

// Serves a body of any declared size without holding it, answering on the caller's thread.
class SyntheticReader : public CBRemoteDataReader {
 public:
  explicit SyntheticReader(std::uint64_t size) : size_(size) {}
  // A byte depends only on its index, so any range can be checked without keeping the body. The
  // multiplication alone repeats every 256 bytes; the division breaks that up. For example At(0)
  // is 0, while At(4096) is 1, because 4096 * 7 is a multiple of 256 and 4096 / 4093 adds one.
  static std::uint8_t At(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 + i / 4093); }
  static Bytes Range(std::uint64_t offset, std::size_t length) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = At(offset + i);
    return out;
  }
  void AsyncReadData(std::string_view, std::int64_t offset, std::int64_t length,
                     DataReadCallback callback) override {
    // An offset equal to the size passes this check and gets an empty success. A range running
    // over the end is cut: with size 10, offset 8 and length 5, end is min(10, 13) = 10 and two
    // bytes are returned.
    if (offset < 0 || length < 0 || static_cast<std::uint64_t>(offset) > size_)
      return callback(kReadBadRange, std::nullopt);
    const std::uint64_t end = std::min(size_, static_cast<std::uint64_t>(offset + length));
    callback(kReadOk, Range(static_cast<std::uint64_t>(offset), end - offset));
  }

 private:
  const std::uint64_t size_;
};

class RemoteFileSystemTest : public ::testing::Test {
 protected:
  // Only fills in the options and mounts nothing, so a test can still change them before it calls
  // Start(). The short read timeout keeps the stalled read quick.
  void SetUp() override {
    options_.mount_point = dir_.path() / "mnt";
    options_.read_timeout = std::chrono::milliseconds(400);
    options_.chunk_size = 1024 * 1024;
  }
  void Start() {
    fs_ = std::make_unique<RemoteFileSystem>(options_);
    ASSERT_TRUE(fs_->Start()) << "FUSE is not usable here (/dev/fuse)";
  }
  // Ends the mount while dir_, which holds the mount point, still exists.
  void TearDown() override { fs_.reset(); }

  TempDir dir_;
  RemoteFileSystem::Options options_;
  std::unique_ptr<RemoteFileSystem> fs_;
  std::shared_ptr<FakeRemoteReader> reader_ = std::make_shared<FakeRemoteReader>();
};

}  // namespace

TEST_F(RemoteFileSystemTest, ListsBecomeReadOnlyTreesWithTheirBytes) {
  Start();
  // Twenty full chunks of 1 MiB and a tail of 123 bytes, so the last chunk is a partial one.
  const Bytes big = PatternBytes(20 * 1024 * 1024 + 123);
  reader_->Add("big", big);
  reader_->Add("small", PatternBytes(10, 3));
  CBRemoteFileEntry folder;
  folder.rel = "photos";
  folder.is_directory = true;
  // Backslashes separate folders here, and "implied" has no entry of its own but must still
  // appear. The climbing path and the empty entry must leave no trace in the listing below.
  const fs::path root = fs_->AddList(
      *CheckReceivedList({folder, File("photos\\big.raw", big.size(), "big", reader_),
                          File("implied\\small.txt", 10, "small", reader_),
                          File("..\\..\\evil", 10, "small", reader_), CBRemoteFileEntry{}}));
  EXPECT_EQ(root, options_.mount_point / "1");
  EXPECT_EQ(reader_->calls(), 0);  // nothing fetched before it is read

  struct stat st {};
  ASSERT_EQ(::stat((root / "photos" / "big.raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(big.size()));
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(fs::is_directory(root / "implied"));

  std::vector<std::string> names;
  // Walks from the mount point rather than from root, so an entry that landed beside the list's
  // folder would show up too. The names are sorted because directory iteration has no fixed order.
  for (const auto& e : fs::recursive_directory_iterator(options_.mount_point))
    names.push_back(fs::relative(e.path(), options_.mount_point).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1", "1/implied", "1/implied/small.txt", "1/photos",
                                             "1/photos/big.raw"}));

  const std::string source = (dir_.path() / "source").string();
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  // Another process reads the file from start to end, as a real paste would. Poll() is empty while
  // cmp runs and then gives its exit status, where 0 means that the files are identical.
  ChildProcess cmp({"cmp", source, (root / "photos" / "big.raw").string()});
  while (!cmp.Poll()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cmp.Poll(), 0);
  EXPECT_LE(reader_->max_length(), kMaxRemoteReadLength);

  // Random access in the middle and past the end.
  int fd = ::open((root / "photos" / "big.raw").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Starts three bytes into a chunk, so an answer that began at the chunk's edge would not match.
  auto middle = ReadAt(fd, 7 * 1024 * 1024 + 3, 100);
  EXPECT_EQ(middle.data,
            Bytes(big.begin() + 7 * 1024 * 1024 + 3, big.begin() + 7 * 1024 * 1024 + 103));
  EXPECT_EQ(ReadAt(fd, static_cast<off_t>(big.size()) + 10, 100).n, 0);
  ::close(fd);

  EXPECT_LT(::open((root / "photos" / "new").c_str(), O_WRONLY | O_CREAT, 0600), 0);
  EXPECT_LT(::open((root / "implied" / "small.txt").c_str(), O_WRONLY), 0);
}

TEST_F(RemoteFileSystemTest, ASizeOf2To62ReadsLikeAFileNearItsEnd) {
  Start();
  constexpr std::uint64_t kHuge = kMaxReceivedFileSize;
  constexpr auto kEnd = static_cast<off_t>(kHuge);
  auto huge = std::make_shared<SyntheticReader>(kHuge);
  // One file is exactly at the size limit and must be listed; the other is a single byte above it
  // and must be left out. Both share one reader, which makes its bytes on demand.
  const fs::path root = fs_->AddList(
      *CheckReceivedList({File("huge", kHuge, "h", huge), File("over", kHuge + 1, "o", huge)}));
  struct stat st {};
  ASSERT_EQ(::stat((root / "huge").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kEnd);
  // st_blocks counts units of 512 bytes, whatever the chunk size is.
  EXPECT_EQ(st.st_blocks, static_cast<blkcnt_t>(kHuge / 512));
  EXPECT_FALSE(fs::exists(root / "over"));

  int fd = ::open((root / "huge").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct {
    off_t offset;
    std::size_t length;
    std::size_t expect;
  } reads[] = {
      {kEnd - 10, 100, 10},                                    // the last bytes, cut at the end
      {kEnd - 3 * 1024 * 1024 + 5, 4096, 4096},                // across chunk edges
      {kEnd - static_cast<off_t>(options_.chunk_size), 1, 1},  // the last chunk's first byte
      {kEnd, 100, 0},                                          // at the end: nothing, as a file
      {kEnd + 4096, 100, 0},                                   // past it too
      {0, 16, 16},
  };
  for (const auto& r : reads) {
    auto got = ReadAt(fd, r.offset, r.length);
    // The count has to be checked as well as the data: where nothing is expected, a failed read
    // would also give empty data and match the empty range.
    EXPECT_EQ(got.n, static_cast<ssize_t>(r.expect)) << r.offset << " errno " << got.error;
    EXPECT_EQ(got.data, SyntheticReader::Range(static_cast<std::uint64_t>(r.offset), r.expect))
        << r.offset;
  }
  ::close(fd);
}

TEST_F(RemoteFileSystemTest, StalledOrFailingPeersGiveIoErrorsNotHangs) {
  Start();
  reader_->Add("k", PatternBytes(4096));
  const fs::path root = fs_->AddList(*CheckReceivedList({File("f", 4096, "k", reader_)}));
  int fd = ::open((root / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Set before the first read, so no earlier read has brought in bytes that could answer this one.
  reader_->SetMode(FakeRemoteReader::Mode::kStall);
  auto stalled = ReadAt(fd, 0, 4096);  // returns after the read deadline
  EXPECT_EQ(stalled.n, -1);
  EXPECT_EQ(stalled.error, EIO);
  reader_->SetMode(FakeRemoteReader::Mode::kFail);
  auto failed = ReadAt(fd, 0, 4096);
  EXPECT_EQ(failed.error, EIO);
  // The peer is back: the same range is asked for again.
  reader_->SetMode(FakeRemoteReader::Mode::kServe);
  // Uses the same descriptor and range as the two failures, so neither error may stick to the open
  // file or be remembered for the range.
  EXPECT_EQ(ReadAt(fd, 0, 4096).data, PatternBytes(4096));
  ::close(fd);
}

TEST_F(RemoteFileSystemTest, StreamsThatCannotSeekAreReadInOrderOnly) {
  // With 64 KiB chunks, the read at 200 KiB below falls into the fourth chunk, which covers 192 to
  // 256 KiB.
  options_.chunk_size = 64 * 1024;
  Start();
  const Bytes body = PatternBytes(300 * 1024, 5);
  reader_->Add("s", body);
  const fs::path root =
      fs_->AddList(*CheckReceivedList({File("stream", body.size(), "s", reader_, false)}));
  int fd = ::open((root / "stream").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAt(fd, 0, 1000).data, Bytes(body.begin(), body.begin() + 1000));
  // Forward past a chunk: what lies between is fetched in order, not skipped.
  EXPECT_EQ(ReadAt(fd, 200 * 1024, 10).data,
            Bytes(body.begin() + 200 * 1024, body.begin() + 200 * 1024 + 10));
  // Fails although these bytes were delivered once: what the stream has passed is not kept.
  EXPECT_EQ(ReadAt(fd, 0, 10).error, EIO);  // going back is not possible
  auto offsets = reader_->offsets();
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  // The chunks at 64 and 128 KiB are fetched though nobody read them, since the stream can only
  // reach 192 KiB through them. The refused read at 0 adds no fifth request.
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 64 * 1024, 128 * 1024, 192 * 1024}));
  ::close(fd);
}

TEST_F(RemoteFileSystemTest, OpenFilesKeepTheirListAfterANewOne) {
  Start();
  reader_->Add("a", PatternBytes(100, 1));
  reader_->Add("b", PatternBytes(100, 2));
  const fs::path first = fs_->AddList(*CheckReceivedList({File("a.txt", 100, "a", reader_)}));
  int fd = ::open((first / "a.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const fs::path second = fs_->AddList(*CheckReceivedList({File("b.txt", 100, "b", reader_)}));
  // A third list is needed to see the second one go: a list stays while it is the newest, and
  // after that only while one of its files is open.
  const fs::path third = fs_->AddList(*CheckReceivedList({File("b.txt", 100, "b", reader_)}));
  EXPECT_EQ(ReadAt(fd, 0, 100).data, PatternBytes(100, 1));  // the paste finishes
  EXPECT_TRUE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));  // never opened: dropped at once
  ::close(fd);
  // Closing the last file lets the old list go (the kernel may cache names for a second).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fs::exists(first / "a.txt") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(fs::exists(first / "a.txt"));
  EXPECT_TRUE(fs::exists(third / "b.txt"));
}

TEST_F(RemoteFileSystemTest, AMountLeftByACrashIsCleanedAtStart) {
  // A child process mounts and dies without unmounting: the mount point is left dead.
  pid_t child = fork();
  // fs_ is still empty at the fork, so the child makes the only mount. _exit skips destructors and
  // exit handlers, so nothing in the child unmounts it.
  if (child == 0) {
    RemoteFileSystem crashed(options_);
    _exit(crashed.Start() ? 0 : 1);  // no Stop: what a crash leaves
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  // ENOTCONN is how Linux answers for a FUSE mount whose serving process is gone. Checking it
  // first proves that the start below really meets a dead mount.
  ASSERT_NE(::stat(options_.mount_point.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN);

  Start();
  reader_->Add("k", PatternBytes(10));
  const fs::path root = fs_->AddList(*CheckReceivedList({File("f", 10, "k", reader_)}));
  EXPECT_TRUE(fs::exists(root / "f"));
  fs_.reset();
  // The mount point answers again as an ordinary folder, and the list's folder, which existed only
  // in the mount, is gone.
  EXPECT_EQ(::stat(options_.mount_point.c_str(), &st), 0);  // unmounted at stop
  EXPECT_FALSE(fs::exists(options_.mount_point / "1"));
}

TEST_F(RemoteFileSystemTest, MountsOnlyIntoAFolderOfItsOwn) {
  // Under /tmp someone else could have made the folder first, or made it a link.
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "link");
  // The link is the parent of the mount point, not its last part, so looking at the last part
  // alone would not reveal it.
  options_.mount_point = dir_.path() / "link" / "remote";
  // A separate object, because the fixture's Start() asserts success and a refusal is wanted here.
  RemoteFileSystem fs(options_);
  EXPECT_FALSE(fs.Start());
  EXPECT_FALSE(fs.mounted());
}

TEST_F(RemoteFileSystemTest, StopEndsReadsWaitingForAPeer) {
  options_.read_timeout = std::chrono::minutes(10);  // only the stop can end this read
  Start();
  reader_->SetMode(FakeRemoteReader::Mode::kStall);
  const fs::path root = fs_->AddList(*CheckReceivedList({File("f", 4096, "k", reader_)}));
  int fd = ::open((root / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::promise<ReadResult> result;
  // The read blocks until the stop, so it runs on its own thread and hands its result over through
  // the promise.
  std::thread paste([&] { result.set_value(ReadAt(fd, 0, 4096)); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Stopping before the request has reached the reader would not test a waiting read, so the loop
  // holds until one call is counted or ten seconds pass.
  while (reader_->calls() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(reader_->calls(), 0) << "the read never reached the peer";
  fs_->Stop();
  paste.join();
  EXPECT_EQ(result.get_future().get().n, -1);
  ::close(fd);
  // The ended session never hears of that close: a new start must not keep the list for it.
  ASSERT_TRUE(fs_->Start());
  reader_->Add("n", PatternBytes(10));
  fs_->AddList(*CheckReceivedList({File("n", 10, "n", reader_)}));
  // Also requires that the new session's list did not take the old list's folder name.
  EXPECT_FALSE(fs::exists(root));
}
