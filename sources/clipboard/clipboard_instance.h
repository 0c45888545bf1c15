#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "clipboard/clipboard_content.h"
#include "clipboard/clipboard_model.h"
#include "clipboard/image_write_queue.h"
#include "common/observer_list.h"

namespace zelko {

using ClipboardObserver = std::function<void(const CBSnapshotData&)>;

// How the change reader paces itself; the defaults are what the program runs with.
struct ChangeReaderOptions {
  // A change is read once the sequence number has stayed the same for one interval: programs
  // that place their formats in several steps are done by then, and a burst of changes is read
  // once.
  std::chrono::milliseconds settle_interval{100};
  // How long Stop serves the backend's thread while a read or an image write ends.
  std::chrono::milliseconds stop_wait{std::chrono::seconds(10)};
};

// The local clipboard as the rest of the program sees it.
//
// This class owns what every system clipboard shares: the observers, the read queue (one read
// at a time, and exactly one more when the clipboard changed while it ran), the settle, the
// own-write bracket (content this program places is never read back), the write tickets (a write
// is placed only while it is the newest, so an image still converting never covers a newer
// text), the queue of peer images waiting for their bitmap form, and a bounded stop. A backend
// supplies only mechanism: its sequence number, the thread its reads and writes run on, the
// read of the formats, whether the content is its own, and the placing of content.
class ClipboardInstance {
 public:
  virtual ~ClipboardInstance();

  virtual bool Initialize() = 0;
  virtual void Reserved() {}
  virtual bool IsInitialized() const = 0;
  virtual std::uint32_t GetCapabilities() const = 0;
  // Changes whenever the clipboard's content does; any thread.
  virtual std::int32_t GetSequenceNumber() const = 0;

  // Ids start at 10 and are never 0; after 0xDEADBEEE they start again at 10.
  virtual std::int32_t AddObserver(ClipboardObserver observer);
  // For an observer that keeps what it is told: the snapshot being handed out now, shared, not
  // copied (an image may be many megabytes). Any other snapshot comes back as a copy.
  std::shared_ptr<const CBSnapshotData> ShareSnapshot(const CBSnapshotData& notified) const;
  // Returns only when no notification is inside that observer's callback any longer. Must not
  // be called from inside the same observer's callback.
  virtual void RemoveObserver(std::int32_t id);

  // Writes from peers, from any thread. A text is placed before this returns. An image returns
  // once it is handed to the pool (true), which makes its bitmap form and places both unless a
  // newer write came meanwhile; empty image data clears the clipboard and gives false.
  virtual bool SetText(const CBTextWriteParams& params);
  virtual bool SetImage(const CBImageWriteParams& params);
  virtual bool SetAudio(const CBAudioWriteParams&) { return false; }
  virtual bool SetFiles(const std::vector<CBRemoteFileEntry>& files) = 0;

  // Lets tests reach the id wrap-around without three billion subscriptions.
  void SetNextObserverIdForTesting(std::int32_t id) {
    std::lock_guard lock(observer_id_mutex_);
    next_observer_id_ = id;
  }

 protected:
  // For doubles that neither read nor write a system clipboard.
  ClipboardInstance() = default;
  // For backends: reads and image conversions run on `pool`; `log_name` starts the reader's log
  // lines (a string literal).
  ClipboardInstance(ThreadPool& pool, const char* log_name, ChangeReaderOptions options = {});

  // ---- What the backend calls ----

  // The system reported a change. The backend's UI thread.
  void OnClipboardChanged();
  // Stops reading, writing and notifying, and waits until a read or an image write under way
  // has ended, serving the backend's thread meanwhile (ServeWhileStopping), for at most the
  // options' stop_wait. Idempotent. The backend's UI thread; every backend calls it before its
  // own parts go.
  void StopChangeReader();
  bool stopping() const { return stopping_.load(); }

  // Each write from a peer takes the next ticket.
  std::uint64_t NextWriteTicket() { return write_ticket_.fetch_add(1) + 1; }
  enum class Placement { kPlaced, kNotPlaced, kSuperseded, kBusy };
  // Runs `place` inside the own-write bracket if `ticket` is still the newest write and the
  // reader is not stopping: kSuperseded otherwise. One write at a time; with `wait` false,
  // kBusy instead of waiting for another write.
  Placement PlaceIfNewest(std::uint64_t ticket, const std::function<bool()>& place,
                          bool wait = true);

  // Calls every observer, in ascending id order, on the calling thread.
  void NotifyObservers(CBSnapshotData snapshot);

  // ---- What the backend supplies ----

  // Runs `read` on the thread the backend reads the clipboard from, and returns once it has
  // run; rethrows what it throws. By default the calling pool thread.
  virtual void RunOnReadThread(const std::function<void()>& read) { read(); }
  // Runs `write` on the thread the backend writes the clipboard from and returns its result,
  // within a bound of the backend's own. By default the calling thread.
  // By value: an override hands it to another thread.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  virtual bool RunOnWriteThread(std::function<bool()> write) { return write(); }
  // True when the clipboard holds what this program placed. The backend's UI thread and the
  // read thread.
  virtual bool IsOwnContent() const { return false; }
  // The read thread: the content of change `sequence`, or nothing (not readable, not wanted).
  virtual std::optional<CBSnapshotData> ReadFormats(std::int32_t /*sequence*/) {
    return std::nullopt;
  }
  // Inside the own-write bracket, on the write thread: places a peer's text (an empty one
  // clears the clipboard; false then), or clears the clipboard.
  virtual bool PlaceText(const TextToPlace& /*text*/) { return false; }
  virtual bool ClearClipboard() { return false; }
  // A pool thread: gets a converted peer image ready for the clipboard (whatever takes time is
  // done here) and returns what places it, inside the bracket on the write thread.
  virtual std::function<bool()> PrepareImage(const ImageToPlace& /*image*/) {
    return [] { return false; };
  }
  // While StopChangeReader waits: handles what is pending for the backend's UI thread, without
  // blocking.
  virtual void ServeWhileStopping() {}

 private:
  void QueueReadLocked();
  void ReadJob();  // pool thread
  // Waits until the clipboard has settled, then reads it on the read thread.
  void ReadSettledChange();
  void PlaceImage(std::uint64_t ticket, const ImageToPlace& image);  // pool thread

  ThreadPool* const pool_ = nullptr;
  const char* const log_name_ = "Clipboard";
  const ChangeReaderOptions options_{};

  std::mutex observer_id_mutex_;
  std::int32_t next_observer_id_ = 10;  // guarded by observer_id_mutex_
  ObserverList<const CBSnapshotData&> observers_;
  mutable std::mutex notifying_mutex_;
  std::shared_ptr<const CBSnapshotData> notifying_;  // while observers are told of it

  std::atomic<bool> stopping_{false};
  std::mutex read_mutex_;
  std::condition_variable read_changed_;  // a read ended, or the reader stops
  bool read_pending_ = false;             // guarded by read_mutex_
  bool change_during_read_ = false;       // guarded by read_mutex_
  std::atomic<std::int32_t> last_sequence_{0};

  // Held while a write places content.
  std::mutex write_mutex_;
  std::atomic<std::int32_t> own_writes_{0};
  std::atomic<std::uint64_t> write_ticket_{0};
  std::unique_ptr<ImageWriteQueue> images_;
};

}  // namespace zelko
