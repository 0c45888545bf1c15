/*
 * Checks three parts that clipboard sharing rests on: the list of observers, the provider that
 * reads ranges of a file on a thread pool, and the registry that gives providers access keys. The
 * observer tests send snapshots through an in-memory clipboard with Emit and look at who was
 * called and what they may keep. The provider tests wait for an asynchronous answer and then drain
 * the pool to catch a second one. The registry tests move a clock by hand, so expiry is checked to
 * the millisecond without waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "clipboard/access_key_registry.h"
#include "clipboard/simple_file_data_provider.h"
#include "common/thread_pool.h"
#include "support/memory_clipboard.h"
#include "temp_dir.h"

namespace zelko::testing {
namespace {

CBSnapshotData Text(const std::string& text) { return {0, 0, "", CBTextData{text, "", ""}}; }

TEST(ClipboardObservers, IdsStartAtTenAndWrapAfterDeadBeee) {
  MemoryClipboard clipboard;
  std::vector<int> seen;
  std::int32_t first = clipboard.AddObserver([&](const CBSnapshotData&) { seen.push_back(1); });
  std::int32_t second = clipboard.AddObserver([&](const CBSnapshotData&) { seen.push_back(2); });
  EXPECT_EQ(first, 10);
  EXPECT_EQ(second, 11);
  clipboard.RemoveObserver(first);
  clipboard.Emit(Text("x"));
  EXPECT_EQ(seen, std::vector<int>{2});

  // The value does not fit a signed 32-bit integer, so it is cast on the way in and back to
  // unsigned for the comparison. It is the last id before the count starts again at 10.
  clipboard.SetNextObserverIdForTesting(static_cast<std::int32_t>(0xDEADBEEEu));
  EXPECT_EQ(static_cast<std::uint32_t>(clipboard.AddObserver([](const CBSnapshotData&) {})),
            0xDEADBEEEu);
  EXPECT_EQ(clipboard.AddObserver([](const CBSnapshotData&) {}), 10);
}

// An observer that keeps a snapshot shares the one being handed out rather than copying it (an
// image may be many megabytes); any other snapshot is copied, and nothing is held afterwards.
TEST(ClipboardObservers, AKeptSnapshotIsSharedNotCopied) {
  MemoryClipboard clipboard;
  std::shared_ptr<const CBSnapshotData> kept;
  // Only the address is kept for comparison; it is not followed once Emit has returned.
  const CBSnapshotData* handed = nullptr;
  clipboard.AddObserver([&](const CBSnapshotData& snapshot) {
    handed = &snapshot;
    kept = clipboard.ShareSnapshot(snapshot);
  });
  clipboard.Emit(Text("big"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept.get(), handed) << "the observer's snapshot was copied";
  EXPECT_EQ(kept.use_count(), 1) << "the clipboard still holds the snapshot";
  const CBSnapshotData other = Text("other");
  const std::shared_ptr<const CBSnapshotData> copy = clipboard.ShareSnapshot(other);
  EXPECT_NE(copy.get(), &other);
  EXPECT_EQ(std::get<CBTextData>(copy->content).text, "other");
}

TEST(ClipboardObservers, RemovedFromAnotherCallbackIsNeverCalledAgain) {
  MemoryClipboard clipboard;
  int later_calls = 0;
  std::int32_t later = 0;
  // Captured by reference because the second observer gets its id only on the next line. The
  // second Emit removes an id that is already gone, which must do no harm.
  clipboard.AddObserver([&](const CBSnapshotData&) { clipboard.RemoveObserver(later); });
  later = clipboard.AddObserver([&](const CBSnapshotData&) { ++later_calls; });
  clipboard.Emit(Text("a"));
  clipboard.Emit(Text("b"));
  EXPECT_EQ(later_calls, 0);
}

TEST(ClipboardObservers, RemoveWaitsForTheRunningCallback) {
  MemoryClipboard clipboard;
  // Can be set only once, so this test may emit only once.
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  std::int32_t id = clipboard.AddObserver([&](const CBSnapshotData&) {
    entered.set_value();
    // Leaves time for a RemoveObserver that did not wait to return while the flag is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::thread notifier([&] { clipboard.Emit(Text("x")); });
  // Without this wait the removal could come before the callback starts, and the test would prove
  // nothing.
  entered.get_future().wait();
  clipboard.RemoveObserver(id);
  EXPECT_TRUE(finished.load()) << "RemoveObserver returned while the callback ran";
  notifier.join();
}

class FileProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir.path() / "ten.bin", std::ios::binary) << "0123456789"; }
  // Runs one read to its end and returns its status and data. The callback refers to locals of
  // this function, so the pool must be drained before it returns; otherwise a late call would
  // touch variables that are gone.
  std::pair<int, std::optional<Bytes>> Read(const std::filesystem::path& path, std::int64_t offset,
                                            std::int64_t length) {
    auto provider = std::make_shared<SimpleFileDataProvider>(*pool, path);
    std::promise<std::pair<int, std::optional<Bytes>>> done;
    std::atomic<int> calls{0};
    provider->AsyncReadData(offset, length, [&](int status, std::optional<Bytes> data) {
      // Only the first call sets the promise, because setting it twice throws. Later calls are
      // just counted and fail the check below.
      if (++calls == 1) done.set_value({status, std::move(data)});
    });
    provider.reset();  // the pending read keeps the provider alive
    auto result = done.get_future().get();
    pool.reset();  // drains the queue: a second callback would show here
    pool = std::make_unique<ThreadPool>(2);
    EXPECT_EQ(calls.load(), 1);
    return result;
  }
  TempDir dir;
  // Declared after the directory and so destroyed before it: the threads have ended by the time
  // the directory goes.
  std::unique_ptr<ThreadPool> pool = std::make_unique<ThreadPool>(2);
};

TEST_F(FileProviderTest, ReadsRangesAndReportsFailures) {
  struct Case {
    const char* name;
    std::int64_t offset, length;
    int status;
    std::optional<std::string> data;
  };
  // The file holds ten bytes, so 4 bytes from offset 8 give "89" and a start at 20 gives nothing,
  // both with kReadOk. An offset of -1 is accepted and means the start, while -2 is refused. A
  // refused range still delivers empty data, unlike the missing file below, which delivers none.
  const Case cases[] = {
      {"inside", 2, 3, kReadOk, "234"},
      {"short at the end", 8, 4, kReadOk, "89"},
      {"past the end", 20, 4, kReadOk, ""},
      {"-1 reads from the start", -1, 4, kReadOk, "0123"},
      {"zero length", 5, 0, kReadOk, ""},
      {"offset before start", -2, 4, kReadBadRange, ""},
      {"negative length", 0, -1, kReadBadRange, ""},
  };
  for (const auto& c : cases) {
    auto [status, data] = Read(dir.path() / "ten.bin", c.offset, c.length);
    EXPECT_EQ(status, c.status) << c.name;
    ASSERT_EQ(data.has_value(), c.data.has_value()) << c.name;
    if (data) {
      EXPECT_EQ(std::string(data->begin(), data->end()), *c.data) << c.name;
    }
  }
  auto [status, data] = Read(dir.path() / "missing.bin", 0, 4);
  EXPECT_EQ(status, kReadFileFailed);
  EXPECT_FALSE(data.has_value());
}

TEST_F(FileProviderTest, EachReadOpensTheFileAnew) {
  std::ofstream(dir.path() / "ten.bin", std::ios::binary | std::ios::trunc) << "abc";
  auto [status, data] = Read(dir.path() / "ten.bin", 0, 10);
  EXPECT_EQ(status, kReadOk);
  EXPECT_EQ(std::string(data->begin(), data->end()), "abc");
}

// Answers at once with no bytes; the registry tests need only distinct provider objects.
struct NullProvider : DataProvider {
  void AsyncReadData(std::int64_t, std::int64_t, DataReadCallback callback) override {
    callback(kReadOk, Bytes{});
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  // Stands in for the clock, in milliseconds. The registry calls back for it, so changing this
  // value moves time for the registry.
  std::int64_t now = 1'000'000;
  AccessKeyRegistry registry{[this] { return now; }};
};

TEST_F(RegistryTest, OneKeyPerProviderForItsWholeLife) {
  auto provider = std::make_shared<NullProvider>();
  std::string key = registry.Register(3, provider);
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(
      key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // A later snapshot number does not give a known provider a new key or a second entry.
  EXPECT_EQ(registry.Register(4, provider), key);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.Lookup(key), provider);
  EXPECT_EQ(registry.Lookup("AAAAAAAAAAAAAAAA"), nullptr);
  EXPECT_NE(registry.Register(3, std::make_shared<NullProvider>()), key);
}

TEST_F(RegistryTest, SweepDropsOldSnapshotsIdleForAMinute) {
  auto first = std::make_shared<NullProvider>();
  auto second = std::make_shared<NullProvider>();
  std::string key1 = registry.Register(7, first);
  std::string key2 = registry.Register(7, second);
  std::weak_ptr<DataProvider> watch = first;
  // From here on the registry alone owns the first provider, which is what lets the last check see
  // it released.
  first.reset();

  now += 120'000;
  registry.Sweep(7);  // the current snapshot is never swept
  EXPECT_EQ(registry.size(), 2u);

  // Sets the clock back to 59 seconds after registration, so the snapshot, no longer the current
  // one, has been idle for less than a minute.
  now = 1'000'000 + 59'000;
  registry.Sweep(8);
  // The lookup itself counts as use and starts the minute again. Sweeps 59,999 ms later keep both
  // keys, and one more millisecond, 60,000 in all, drops both, although only the second was looked
  // up.
  ASSERT_NE(registry.Lookup(key2), nullptr);  // use at 59 s keeps both keys of the snapshot
  now += 59'999;
  registry.Sweep(8);
  EXPECT_EQ(registry.size(), 2u);
  now += 1;
  registry.Sweep(8);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(registry.Lookup(key1), nullptr);
  EXPECT_TRUE(watch.expired()) << "a swept provider nobody holds is released";
}

}  // namespace
}  // namespace zelko::testing
