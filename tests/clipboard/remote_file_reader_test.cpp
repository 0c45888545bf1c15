#include "clipboard/remote_file_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/fake_remote_reader.h"

using namespace zelko;
using namespace zelko::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kChunk = 4096;             // the smallest chunk the reader takes
constexpr std::int64_t kSize = 4 * kChunk + 100;  // announced: four whole chunks and 100 bytes
const Bytes kBody = PatternBytes(kSize, 5);

struct Range {
  std::int64_t offset;
  std::int64_t length;
  bool operator==(const Range&) const = default;
};

void PrintTo(const Range& r, std::ostream* os) { *os << "[" << r.offset << "+" << r.length << "]"; }

// Records every range asked for and answers from kBody (cut to `peer_size` bytes, a peer whose
// body is shorter than it announced) on the caller's thread; or holds the answers until told, or
// fails every read.
class RecordingReader : public CBRemoteDataReader {
 public:
  enum class Mode { kServe, kHold, kFail };

  explicit RecordingReader(std::int64_t peer_size = kSize) : peer_size_(peer_size) {}
  ~RecordingReader() override { AnswerHeld(); }

  void AsyncReadData(std::string_view access_key, std::int64_t offset, std::int64_t length,
                     DataReadCallback callback) override {
    std::unique_lock lock(mutex_);
    EXPECT_EQ(access_key, "key");
    calls_.push_back({offset, length});
    changed_.notify_all();
    if (mode_ == Mode::kHold)
      return void(held_.emplace_back(Range{offset, length}, std::move(callback)));
    const Mode mode = mode_;
    lock.unlock();
    Answer(mode, {offset, length}, callback);
  }

  void SetMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  // Answers the held reads with their bytes.
  void AnswerHeld() {
    std::vector<std::pair<Range, DataReadCallback>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& [range, callback] : held) Answer(Mode::kServe, range, callback);
  }
  // The ranges asked for since the last call.
  std::vector<Range> TakeCalls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  bool WaitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return calls_.size() >= count; });
  }

 private:
  void Answer(Mode mode, Range range, const DataReadCallback& callback) const {
    if (mode == Mode::kFail) return callback(kReadRemoteFailed, std::nullopt);
    const std::int64_t begin = std::min(range.offset, peer_size_);
    const std::int64_t end = std::min(range.offset + range.length, peer_size_);
    callback(kReadOk, Bytes(kBody.begin() + begin, kBody.begin() + end));
  }

  const std::int64_t peer_size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_ = Mode::kServe;
  std::vector<Range> calls_;
  std::vector<std::pair<Range, DataReadCallback>> held_;
};

CBRemoteFileEntry Entry(std::shared_ptr<CBRemoteDataReader> reader, bool random_access = true) {
  CBRemoteFileEntry entry;
  entry.rel = "body.bin";
  entry.size = kSize;
  entry.random_access = random_access;
  entry.access_key = "key";
  entry.reader = std::move(reader);
  return entry;
}

RemoteReadOptions Options(int read_ahead, std::chrono::milliseconds timeout = 10s) {
  RemoteReadOptions options;
  options.chunk_size = kChunk;
  options.read_ahead_chunks = read_ahead;
  options.read_timeout = timeout;
  return options;
}

Bytes Joined(const std::vector<RemoteFileReader::Segment>& segments) {
  Bytes out;
  for (const auto& s : segments) out.insert(out.end(), s.data, s.data + s.length);
  return out;
}

// What a successful read must return: the announced body's bytes at `offset`, none past its end.
Bytes Expected(std::int64_t offset, std::int64_t size) {
  if (offset >= kSize || size <= 0) return {};
  const std::int64_t end = std::min(kSize, offset + size);
  return Bytes(kBody.begin() + offset, kBody.begin() + end);
}

struct Step {
  std::int64_t offset;
  std::int64_t size;
  bool ok;
  std::vector<Range> fetched;  // the ranges this read asks the peer for, in order
};

struct Case {
  const char* name;
  bool random_access;
  int read_ahead;
  std::vector<Step> steps;
  std::int64_t peer_size = kSize;
  RecordingReader::Mode mode = RecordingReader::Mode::kServe;
};

const Range C0{0, kChunk}, C1{kChunk, kChunk}, C2{2 * kChunk, kChunk}, C3{3 * kChunk, kChunk},
    C4{4 * kChunk, 100};

}  // namespace

TEST(RemoteFileReaderTest, OffsetSequencesFetchTheseRanges) {
  const Case cases[] = {
      {"forward without read-ahead",
       true,
       0,
       {{0, kChunk, true, {C0}}, {kChunk, kChunk, true, {C1}}, {2 * kChunk, 100, true, {C2}}}},
      {"forward with one chunk ahead",
       true,
       1,
       {{0, 100, true, {C0, C1}},
        {100, 3000, true, {}},
        {kChunk, 100, true, {C2}},
        {2 * kChunk, 100, true, {C3}},
        // Into the last, partial chunk, which read-ahead fetched already.
        {3 * kChunk, kChunk + 100, true, {C4}}}},
      {"forward with two chunks ahead",
       true,
       2,
       {{0, 10, true, {C0, C1, C2}},
        {kChunk, 10, true, {C3}},
        {2 * kChunk, 10, true, {C4}},
        {3 * kChunk, 10, true, {}}}},
      {"a jump back reads no chunk ahead; the next read does again",
       true,
       1,
       {{2 * kChunk, 10, true, {C2, C3}},
        {0, 10, true, {C0}},
        {100, 10, true, {C1}},
        {kChunk, 10, true, {C2}}}},  // chunk 2 was dropped at the jump
      {"a jump forward reads no chunk ahead either",
       true,
       1,
       {{0, 10, true, {C0, C1}}, {3 * kChunk, 10, true, {C3}}, {3 * kChunk + 10, 10, true, {C4}}}},
      {"a read across two chunks", true, 0, {{kChunk - 96, 200, true, {C0, C1}}}},
      {"at and past the end nothing is asked for",
       true,
       1,
       {{kSize, 10, true, {}},
        {kSize + 5000, 10, true, {}},
        {100, 0, true, {}},
        {-1, 10, false, {}}}},
      {"the last, partial chunk",
       true,
       1,
       {{16000, kChunk, true, {C3, C4}}, {kSize - 1, 10, true, {}}}},
      {"an in-order body read in order, never ahead",
       false,
       1,
       {{0, kChunk, true, {C0}}, {kChunk, kChunk, true, {C1}}, {2 * kChunk, 10, true, {C2}}}},
      {"an in-order body fetches the chunks it skips",
       false,
       1,
       {{2 * kChunk + 5, 10, true, {C0, C1, C2}}, {3 * kChunk, 10, true, {C3}}}},
      {"an in-order body read backwards fails",
       false,
       0,
       {{kChunk, 10, true, {C0, C1}}, {kChunk + 100, 10, true, {}}, {0, 10, false, {}}}},
      {"a peer body shorter than announced fails where it ends",
       true,
       0,
       {{0, kChunk, true, {C0}}, {2 * kChunk, kChunk, false, {C2}}, {3 * kChunk, 10, false, {C3}}},
       /*peer_size=*/10000},
      {"a failed read fails; the next read asks again",
       true,
       0,
       {{0, 10, false, {C0}}, {0, 10, false, {C0}}},
       kSize,
       RecordingReader::Mode::kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<RecordingReader>(c.peer_size);
    peer->SetMode(c.mode);
    RemoteFileReader reader(Entry(peer, c.random_access), Options(c.read_ahead),
                            std::make_shared<PendingRemoteChunks>());
    for (const Step& step : c.steps) {
      SCOPED_TRACE(::testing::Message() << "read " << step.size << " at " << step.offset);
      std::vector<RemoteFileReader::Segment> segments;
      EXPECT_EQ(reader.Read(step.offset, step.size, segments), step.ok);
      EXPECT_EQ(peer->TakeCalls(), step.fetched);
      if (step.ok) {
        EXPECT_EQ(Joined(segments), Expected(step.offset, step.size));
      }
    }
  }
}

TEST(RemoteFileReaderTest, ATimedOutChunkFailsAndALaterReadAsksAgain) {
  auto peer = std::make_shared<RecordingReader>();
  peer->SetMode(RecordingReader::Mode::kHold);
  RemoteFileReader reader(Entry(peer), Options(0, 100ms), std::make_shared<PendingRemoteChunks>());
  std::vector<RemoteFileReader::Segment> segments;
  EXPECT_FALSE(reader.Read(10, 10, segments));
  EXPECT_TRUE(segments.empty());
  peer->AnswerHeld();  // too late: dropped
  peer->SetMode(RecordingReader::Mode::kServe);
  EXPECT_TRUE(reader.Read(10, 10, segments));
  EXPECT_EQ(peer->TakeCalls(), (std::vector<Range>{C0, C0}));
  EXPECT_EQ(Joined(segments), Expected(10, 10));
}

TEST(RemoteFileReaderTest, FailingThePendingSetEndsAWaitingReadAtOnce) {
  auto peer = std::make_shared<RecordingReader>();
  peer->SetMode(RecordingReader::Mode::kHold);
  auto pending = std::make_shared<PendingRemoteChunks>();
  RemoteFileReader reader(Entry(peer), Options(0, std::chrono::minutes(10)), pending);
  auto read = std::async(std::launch::async, [&] {
    std::vector<RemoteFileReader::Segment> segments;
    return reader.Read(0, 10, segments);
  });
  ASSERT_TRUE(peer->WaitForCalls(1));
  const auto start = std::chrono::steady_clock::now();
  pending->FailAll();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(read.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  peer->AnswerHeld();  // too late: dropped

  // Stopped: later reads fail without asking the peer.
  peer->SetMode(RecordingReader::Mode::kServe);
  std::vector<RemoteFileReader::Segment> segments;
  EXPECT_FALSE(reader.Read(0, 10, segments));
  EXPECT_EQ(peer->TakeCalls(), (std::vector<Range>{C0}));
}
