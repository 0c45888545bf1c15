/*
 * Answers remote reads in tests from bodies held in memory. A read in serve or fail mode starts
 * its own thread, which waits out the delay and then calls back with a slice or a failure; a
 * stalled read parks its callback until destruction. The mutex guards the bodies and the recorded
 * calls, while mode, cut and delay are atomics that may change as replies wait.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clipboard_model.h"

namespace zelko::testing {

// Serves bodies from memory on its own threads, like a peer would; can be told to stall (answer
// only when destroyed) or to fail every read with the remote-failure status.
class FakeRemoteReader : public CBRemoteDataReader {
 public:
  enum class Mode { kServe, kStall, kFail };

  // Takes the parked callbacks out under the lock but runs them without it, so one that asks for
  // calls() does not deadlock. The joins must come last: reply threads use this object's members,
  // and destroying a joinable std::thread ends the program.
  ~FakeRemoteReader() override {
    std::vector<DataReadCallback> stalled;
    {
      std::lock_guard lock(mutex_);
      stalled.swap(stalled_);
    }
    for (auto& callback : stalled) callback(kReadRemoteFailed, std::nullopt);
    for (auto& thread : threads_) thread.join();
  }

  void Add(const std::string& key, Bytes body) {
    std::lock_guard lock(mutex_);
    bodies_[key] = std::move(body);
  }
  void SetMode(Mode mode) { mode_ = mode; }
  // Replies hold at most this many bytes (a peer whose body is shorter than it said).
  void SetReplyCut(std::int64_t at_most) { reply_cut_ = at_most; }
  // Each reply comes this much later.
  void SetDelay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }

  void AsyncReadData(std::string_view access_key, std::int64_t offset, std::int64_t length,
                     DataReadCallback callback) override {
    std::lock_guard lock(mutex_);
    // Recorded before the mode is looked at, so stalled and failing reads count too.
    ++calls_;
    max_length_ = std::max(max_length_, length);
    offsets_.push_back(offset);
    if (mode_ == Mode::kStall) {
      stalled_.push_back(std::move(callback));
      return;
    }
    // The thread outlives this call, so it needs its own copy of the viewed key.
    std::string key(access_key);
    threads_.emplace_back([this, key, offset, length, callback = std::move(callback)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
      // Mode is read after the delay: switching to kFail meanwhile fails a waiting reply, whereas
      // switching to kStall no longer parks it.
      if (mode_ == Mode::kFail) return callback(kReadRemoteFailed, std::nullopt);
      std::unique_lock lock(mutex_);
      auto it = bodies_.find(key);
      if (it == bodies_.end() || offset < 0 || length < 0) {
        lock.unlock();
        return callback(kReadRemoteFailed, std::nullopt);
      }
      const Bytes& body = it->second;
      // Both ends are clamped to the body. With 10 bytes, offset 8 and length 4 give [8, 10), two
      // bytes; offset 20 gives an empty reply with kReadOk.
      const auto begin = std::min<std::size_t>(static_cast<std::size_t>(offset), body.size());
      const auto end = std::min<std::size_t>(
          begin + static_cast<std::size_t>(std::min(length, reply_cut_.load())), body.size());
      Bytes out(body.begin() + static_cast<std::ptrdiff_t>(begin),
                body.begin() + static_cast<std::ptrdiff_t>(end));
      // Released first, because the callback may start the next read, which takes this mutex.
      lock.unlock();
      callback(kReadOk, std::move(out));
    });
  }

  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::int64_t max_length() const {
    std::lock_guard lock(mutex_);
    return max_length_;
  }
  std::vector<std::int64_t> offsets() const {
    std::lock_guard lock(mutex_);
    return offsets_;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<Mode> mode_{Mode::kServe};
  std::atomic<std::int64_t> reply_cut_{INT64_MAX};
  std::atomic<std::int64_t> delay_ms_{0};
  std::map<std::string, Bytes> bodies_;
  std::vector<DataReadCallback> stalled_;
  std::vector<std::thread> threads_;
  int calls_ = 0;
  std::int64_t max_length_ = 0;
  std::vector<std::int64_t> offsets_;
};

// The same size and seed give the same bytes. Arithmetic wraps modulo 2^32, and the top byte is
// used because the low bits of such a generator repeat quickly.
inline Bytes PatternBytes(std::size_t size, std::uint32_t seed = 1) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace zelko::testing
