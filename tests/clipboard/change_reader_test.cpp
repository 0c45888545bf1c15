// The change reader every clipboard backend shares, driven through a scripted backend: a
// clipboard whose content, sequence number and ownership the test sets, and whose reads can be
// made to throw, to change the clipboard while they run, or to hang.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "clipboard/clipboard_instance.h"
#include "common/thread_pool.h"

namespace zelko::testing {
namespace {

using namespace std::chrono_literals;

// Short enough for quick tests, long enough that a few changes made back to back fall into one
// settle on a loaded machine.
constexpr auto kSettle = 50ms;
constexpr auto kStopWait = 300ms;
// Only to keep a failing test from hanging: every wait ends as soon as its condition holds.
constexpr auto kDeadline = 20s;

class ScriptedClipboard : public ClipboardInstance {
 public:
  explicit ScriptedClipboard(ThreadPool& pool)
      : ClipboardInstance(pool, "ScriptedClipboard", {kSettle, kStopWait}) {}
  ~ScriptedClipboard() override { Stop(); }

  bool Initialize() override { return true; }
  bool IsInitialized() const override { return true; }
  std::uint32_t GetCapabilities() const override { return kCapText | kCapImage; }
  std::int32_t GetSequenceNumber() const override { return sequence_.load(); }
  bool SetFiles(const std::vector<CBRemoteFileEntry>&) override { return false; }

  void Stop() { StopChangeReader(); }

  // Another program copies `text`; the system reports it (as on the UI thread).
  void Copy(const std::string& text) {
    {
      std::lock_guard lock(mutex_);
      content_ = text;
      own_ = false;
    }
    ++sequence_;
    OnClipboardChanged();
  }
  // The system reports the last change once more, late (as a listener may after our own write).
  void ReportAgain() { OnClipboardChanged(); }

  // What the next reads do before they read (after taking the content).
  void SetBeforeRead(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    before_read_ = std::move(action);
  }
  // Holds image writes between their conversion and their placing until released.
  std::atomic<bool> hold_images{false};

  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Blocks the calling read until Release.
  void Hang() {
    {
      std::lock_guard lock(mutex_);
      ++hanging_;
    }
    cv_.notify_all();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return released_; });
  }
  bool WaitUntil(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kDeadline, ready);
  }
  bool WaitForNotifications(std::size_t n) {
    return WaitUntil([&] { return notified_.size() >= n; });
  }
  bool WaitForReads(int n) {
    return WaitUntil([&] { return reads_ >= n; });
  }
  bool WaitForPlaced(std::size_t n) {
    return WaitUntil([&] { return placed_.size() >= n; });
  }
  bool WaitForHang() {
    return WaitUntil([&] { return hanging_ > 0; });
  }

  std::vector<std::string> notified() {
    std::lock_guard lock(mutex_);
    return notified_;
  }
  std::vector<std::string> placed() {
    std::lock_guard lock(mutex_);
    return placed_;
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  void Record(const CBSnapshotData& snapshot) {
    {
      std::lock_guard lock(mutex_);
      notified_.push_back(std::get<CBTextData>(snapshot.content).text);
    }
    cv_.notify_all();
  }

 private:
  bool IsOwnContent() const override {
    std::lock_guard lock(mutex_);
    return own_;
  }
  std::optional<CBSnapshotData> ReadFormats(std::int32_t sequence) override {
    std::string content;
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      ++reads_;
      content = content_;
      action = before_read_;
    }
    cv_.notify_all();
    if (action) action();
    return CBSnapshotData{sequence, 0, "", CBTextData{content, "", ""}};
  }
  // Places like a system that reports the change at once, inside the write.
  bool Place(const std::string& what) {
    {
      std::lock_guard lock(mutex_);
      content_ = what;
      own_ = true;
      placed_.push_back(what);
    }
    ++sequence_;
    OnClipboardChanged();
    cv_.notify_all();
    return true;
  }
  bool PlaceText(const TextToPlace& text) override { return Place(text.text.value_or("")); }
  std::function<bool()> PrepareImage(const ImageToPlace&) override {
    if (hold_images) Hang();
    return [this] { return Place("<image>"); };
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<std::int32_t> sequence_{0};
  int reads_ = 0;                      // guarded by mutex_
  std::function<void()> before_read_;  // guarded by mutex_
  std::string content_;                // guarded by mutex_
  bool own_ = false;                   // guarded by mutex_
  bool released_ = false;              // guarded by mutex_
  int hanging_ = 0;                    // guarded by mutex_
  std::vector<std::string> notified_;  // guarded by mutex_
  std::vector<std::string> placed_;    // guarded by mutex_
};

struct Harness {
  std::unique_ptr<ThreadPool> pool = std::make_unique<ThreadPool>(2);
  std::unique_ptr<ScriptedClipboard> clipboard = std::make_unique<ScriptedClipboard>(*pool);

  Harness() {
    clipboard->AddObserver([this](const CBSnapshotData& s) { clipboard->Record(s); });
  }
  ~Harness() {
    clipboard->Release();
    pool.reset();  // a read given up on by a bounded stop ends before the clipboard goes
    clipboard.reset();
  }
  // Lets a read that would wrongly follow have its chance to show up.
  void Quiet() { std::this_thread::sleep_for(kSettle * 6); }
};

struct Case {
  const char* name;
  std::function<void(Harness&)> script;
  std::vector<std::string> notified;  // what the observers got, in order
  int reads;                          // how many reads the backend ran
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ChangeReader : public ::testing::TestWithParam<Case> {};

TEST_P(ChangeReader, ReadsWhatTheScriptExpects) {
  const Case& c = GetParam();
  Harness h;
  c.script(h);
  h.Quiet();
  EXPECT_EQ(h.clipboard->notified(), c.notified);
  EXPECT_EQ(h.clipboard->reads(), c.reads);
}

const Case kCases[] = {
    {"ASettledChangeIsReadOnce",
     [](Harness& h) {
       h.clipboard->Copy("a");
       ASSERT_TRUE(h.clipboard->WaitForNotifications(1));
     },
     {"a"},
     1},
    {"ABurstOfChangesIsReadOnceItSettles",
     [](Harness& h) {
       for (const char* text : {"a", "b", "c"}) h.clipboard->Copy(text);
       ASSERT_TRUE(h.clipboard->WaitForNotifications(1));
     },
     {"c"},
     1},
    {"AThrowingReadDoesNotStopLaterReads",
     [](Harness& h) {
       auto thrown = std::make_shared<std::atomic<bool>>(false);
       h.clipboard->SetBeforeRead([thrown] {
         if (!thrown->exchange(true)) throw std::runtime_error("refused");
       });
       h.clipboard->Copy("a");
       ASSERT_TRUE(h.clipboard->WaitForReads(1));
       h.Quiet();
       h.clipboard->Copy("b");
       ASSERT_TRUE(h.clipboard->WaitForNotifications(1));
       h.Quiet();
       h.clipboard->SetBeforeRead(nullptr);
     },
     {"b"},
     2},
    {"ChangesDuringAReadQueueExactlyOneMoreRead",
     [](Harness& h) {
       auto first = std::make_shared<std::atomic<bool>>(true);
       h.clipboard->SetBeforeRead([&h, first] {
         if (!first->exchange(false)) return;
         for (const char* text : {"b", "c", "d"}) h.clipboard->Copy(text);
       });
       h.clipboard->Copy("a");
       ASSERT_TRUE(h.clipboard->WaitForNotifications(2));
       h.Quiet();
       h.clipboard->SetBeforeRead(nullptr);
     },
     {"a", "d"},
     2},
    {"OwnWritesAreNotReadBack",
     [](Harness& h) {
       ASSERT_TRUE(h.clipboard->SetText({"mine", "", "", ""}));
       h.clipboard->ReportAgain();  // late, after the write: still ours
       h.Quiet();
       h.clipboard->Copy("theirs");
       ASSERT_TRUE(h.clipboard->WaitForNotifications(1));
     },
     {"theirs"},
     1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChangeReader, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeReaderStop, IsBoundedWhileAReadHangsAndEndsASettleAtOnce) {
  Harness h;
  h.clipboard->SetBeforeRead([&h] { h.clipboard->Hang(); });
  h.clipboard->Copy("a");
  ASSERT_TRUE(h.clipboard->WaitForHang());
  // Returns after the bound (a hang here is the fault); the hung read is let go afterwards.
  h.clipboard->Stop();
  h.clipboard->Release();
  h.Quiet();
  EXPECT_TRUE(h.clipboard->notified().empty()) << "a read finished after the stop was notified";

  // A stop during a settle does not wait for it to end, and nothing is read.
  Harness settling;
  settling.clipboard->Copy("b");
  settling.clipboard->Stop();
  settling.Quiet();
  EXPECT_EQ(settling.clipboard->reads(), 0);
  EXPECT_FALSE(settling.clipboard->SetText({"late", "", "", ""})) << "written after the stop";
}

TEST(ChangeReaderWrites, AnImageOvertakenByATextIsNotPlaced) {
  Harness h;
  h.clipboard->hold_images = true;
  const Bytes png = {0x89, 'P', 'N', 'G'};
  ASSERT_TRUE(h.clipboard->SetImage({1, 1, "image/png", png}));
  ASSERT_TRUE(h.clipboard->WaitForHang());  // converted, about to be placed
  ASSERT_TRUE(h.clipboard->SetText({"newer", "", "", ""}));
  h.clipboard->Release();
  h.Quiet();
  EXPECT_EQ(h.clipboard->placed(), std::vector<std::string>{"newer"});
  EXPECT_TRUE(h.clipboard->notified().empty()) << "our own writes were read back";

  // With nothing newer, the image is placed.
  h.clipboard->hold_images = false;
  ASSERT_TRUE(h.clipboard->SetImage({1, 1, "image/png", png}));
  ASSERT_TRUE(h.clipboard->WaitForPlaced(2));
  h.Quiet();
  EXPECT_EQ(h.clipboard->placed(), (std::vector<std::string>{"newer", "<image>"}));
}

}  // namespace
}  // namespace zelko::testing
