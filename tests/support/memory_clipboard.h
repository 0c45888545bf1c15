#pragma once

// An in-memory clipboard for tests of the logic above the clipboard: records every write, lets
// the test announce snapshots to the observers, and waits (with a time-out) for what other
// threads do to it. Header-only; link zelko_clipboard.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "clipboard/clipboard_instance.h"

namespace zelko::testing {

class MemoryClipboard : public ClipboardInstance {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kDefaultWait{5000};

  explicit MemoryClipboard(std::uint32_t capabilities = 15) : capabilities_(capabilities) {}

  bool Initialize() override {
    initialized_ = true;
    return true;
  }
  bool IsInitialized() const override { return initialized_; }
  std::uint32_t GetCapabilities() const override { return capabilities_; }
  std::int32_t GetSequenceNumber() const override { return sequence_.load(); }

  std::int32_t AddObserver(ClipboardObserver observer) override {
    if (refuse_observers) return 0;
    std::int32_t id = ClipboardInstance::AddObserver(std::move(observer));
    Change([&] {
      ++observers_added_;
      ++observer_count_;
    });
    return id;
  }
  void RemoveObserver(std::int32_t id) override {
    ClipboardInstance::RemoveObserver(id);
    Change([&] { --observer_count_; });
  }

  bool SetText(const CBTextWriteParams& params) override {
    Change([&] { texts_.push_back(params); });
    return true;
  }
  bool SetImage(const CBImageWriteParams& params) override {
    Change([&] { images_.push_back(params); });
    return true;
  }
  bool SetAudio(const CBAudioWriteParams& params) override {
    Change([&] { audios_.push_back(params); });
    return true;
  }
  bool SetFiles(const std::vector<CBRemoteFileEntry>& files) override {
    Change([&] { file_lists_.push_back(files); });
    return true;
  }

  // Hands a snapshot to every observer on the calling thread, as a clipboard read job does.
  // The snapshot's sequence is set to the next clipboard sequence number.
  void Emit(CBSnapshotData snapshot) {
    snapshot.sequence = ++sequence_;
    NotifyObservers(std::move(snapshot));
  }

  // Makes AddObserver fail (returns 0), as a clipboard that cannot be watched does.
  std::atomic<bool> refuse_observers{false};

  // Copies of what was written so far.
  std::vector<CBTextWriteParams> texts() const { return Get(texts_); }
  std::vector<CBImageWriteParams> images() const { return Get(images_); }
  std::vector<CBAudioWriteParams> audios() const { return Get(audios_); }
  std::vector<std::vector<CBRemoteFileEntry>> file_lists() const { return Get(file_lists_); }
  int observer_count() const { return Get(observer_count_); }
  int observers_added() const { return Get(observers_added_); }

  // Waits until `ready` holds; false on time-out. `ready` runs under the double's lock, so it
  // may read only the double's members directly (the accessors above would deadlock).
  bool WaitUntil(const std::function<bool()>& ready, Duration timeout = kDefaultWait) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, ready);
  }
  bool WaitForTexts(std::size_t n, Duration timeout = kDefaultWait) const {
    return WaitUntil([&] { return texts_.size() >= n; }, timeout);
  }
  bool WaitForImages(std::size_t n, Duration timeout = kDefaultWait) const {
    return WaitUntil([&] { return images_.size() >= n; }, timeout);
  }
  bool WaitForFileLists(std::size_t n, Duration timeout = kDefaultWait) const {
    return WaitUntil([&] { return file_lists_.size() >= n; }, timeout);
  }
  bool WaitForObservers(int n, Duration timeout = kDefaultWait) const {
    return WaitUntil([&] { return observer_count_ >= n; }, timeout);
  }
  bool WaitForObserversAdded(int n, Duration timeout = kDefaultWait) const {
    return WaitUntil([&] { return observers_added_ >= n; }, timeout);
  }
  bool WaitForNoObservers(Duration timeout = kDefaultWait) const {
    return WaitUntil([&] { return observer_count_ == 0; }, timeout);
  }

 private:
  template <typename F>
  void Change(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }
  template <typename T>
  T Get(const T& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  const std::uint32_t capabilities_;
  std::atomic<bool> initialized_{false};
  std::atomic<std::int32_t> sequence_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CBTextWriteParams> texts_;
  std::vector<CBImageWriteParams> images_;
  std::vector<CBAudioWriteParams> audios_;
  std::vector<std::vector<CBRemoteFileEntry>> file_lists_;
  int observer_count_ = 0;
  int observers_added_ = 0;
};

}  // namespace zelko::testing
