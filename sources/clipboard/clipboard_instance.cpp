#include "clipboard/clipboard_instance.h"

#include <exception>
#include <utility>

#include "clipboard/image_write_queue.h"
#include "common/logging.h"
#include "common/thread_pool.h"

namespace zelko {

namespace {
constexpr std::int64_t kFirstObserverId = 10;
constexpr std::int64_t kObserverIdWrap = 0xDEADBEEF;
// While Stop waits for a read to end, the backend's thread is served at least this often: the
// read may be waiting for it.
constexpr auto kStopServeInterval = std::chrono::milliseconds(10);
}  // namespace

ClipboardInstance::ClipboardInstance(ThreadPool& pool, const char* log_name,
                                     ChangeReaderOptions options)
    : pool_(&pool),
      log_name_(log_name),
      options_(options),
      images_(std::make_unique<ImageWriteQueue>(
          pool, write_ticket_,
          [this](std::uint64_t ticket, const ImageToPlace& image) { PlaceImage(ticket, image); })) {
}

ClipboardInstance::~ClipboardInstance() = default;

std::int32_t ClipboardInstance::AddObserver(ClipboardObserver observer) {
  std::int32_t id;
  {
    std::lock_guard lock(observer_id_mutex_);
    id = next_observer_id_;
    std::int64_t next =
        static_cast<std::int64_t>(static_cast<std::uint32_t>(next_observer_id_)) + 1;
    if (next == kObserverIdWrap) next = kFirstObserverId;
    next_observer_id_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(next));
  }
  observers_.Add(id, id, std::move(observer));
  return id;
}

void ClipboardInstance::RemoveObserver(std::int32_t id) { observers_.Remove(id); }

// ---- Reading ----

void ClipboardInstance::OnClipboardChanged() {
  if (stopping_ || !pool_) return;
  // Our own write: the system may report it inside the bracket, or after it while we still own
  // the clipboard.
  if (own_writes_.load() > 0 || IsOwnContent()) return;
  std::lock_guard lock(read_mutex_);
  if (read_pending_) {
    change_during_read_ = true;
    return;
  }
  QueueReadLocked();
}

void ClipboardInstance::QueueReadLocked() {
  read_pending_ = true;
  change_during_read_ = false;
  try {
    pool_->enqueue([this] { ReadJob(); });
  } catch (const std::exception&) {
    read_pending_ = false;  // the pool is shutting down
    read_changed_.notify_all();
  }
}

void ClipboardInstance::ReadJob() {
  LOG_INFO("{}: new read job issued!", log_name_);
  // Whatever the read throws (a library call on a file name, an observer, memory refused) is
  // logged here: the job must always go on to clear or requeue its pending flag, or no change
  // would ever be read again.
  try {
    ReadSettledChange();
  } catch (const std::exception& error) {
    LOG_ERROR("{}: the read job failed: {}", log_name_, error.what());
  } catch (...) {
    LOG_ERROR("{}: the read job failed", log_name_);
  }
  std::lock_guard lock(read_mutex_);
  // A change that came in after the read started would otherwise wait for the next one.
  if (change_during_read_ && !stopping_) {
    QueueReadLocked();
  } else {
    read_pending_ = false;
    read_changed_.notify_all();
  }
}

void ClipboardInstance::ReadSettledChange() {
  std::int32_t sequence = 0;
  while (true) {
    {
      std::unique_lock lock(read_mutex_);
      if (read_changed_.wait_for(lock, options_.settle_interval, [this] { return stopping(); })) {
        return;
      }
    }
    sequence = GetSequenceNumber();
    if (last_sequence_.exchange(sequence) == sequence) break;
  }
  std::optional<CBSnapshotData> snapshot;
  RunOnReadThread([&] {
    {
      // This read sees every change made so far; a later one asks for one more read.
      std::lock_guard lock(read_mutex_);
      change_during_read_ = false;
    }
    if (stopping_ || own_writes_.load() > 0 || IsOwnContent()) return;
    snapshot = ReadFormats(sequence);
  });
  if (snapshot && !stopping_) NotifyObservers(std::move(*snapshot));
}

void ClipboardInstance::NotifyObservers(CBSnapshotData snapshot) {
  auto shared = std::make_shared<const CBSnapshotData>(std::move(snapshot));
  {
    std::lock_guard lock(notifying_mutex_);
    notifying_ = shared;
  }
  observers_.Notify(*shared);
  std::lock_guard lock(notifying_mutex_);
  if (notifying_ == shared) notifying_.reset();
}

std::shared_ptr<const CBSnapshotData> ClipboardInstance::ShareSnapshot(
    const CBSnapshotData& notified) const {
  {
    std::lock_guard lock(notifying_mutex_);
    if (notifying_ && notifying_.get() == &notified) return notifying_;
  }
  return std::make_shared<const CBSnapshotData>(notified);
}

void ClipboardInstance::StopChangeReader() {
  if (stopping_.exchange(true)) return;
  if (images_) images_->Stop();
  observers_.Close();
  std::unique_lock lock(read_mutex_);
  read_changed_.notify_all();  // ends a settle under way
  if (!pool_) return;
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_wait;
  while (read_pending_ || images_->busy()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      LOG_ERROR("{}: a clipboard read or write did not end within {} ms; stopping without it",
                log_name_, options_.stop_wait.count());
      return;
    }
    // The read or the image write may be waiting for this thread: serve it in between.
    lock.unlock();
    ServeWhileStopping();
    lock.lock();
    read_changed_.wait_for(lock, kStopServeInterval, [this] { return !read_pending_; });
  }
}

// ---- Writing ----

ClipboardInstance::Placement ClipboardInstance::PlaceIfNewest(std::uint64_t ticket,
                                                              const std::function<bool()>& place,
                                                              bool wait) {
  std::unique_lock lock(write_mutex_, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return Placement::kBusy;
  }
  if (stopping_ || ticket != write_ticket_.load()) return Placement::kSuperseded;
  struct Bracket {
    ClipboardInstance& self;
    explicit Bracket(ClipboardInstance& s) : self(s) { self.own_writes_.fetch_add(1); }
    ~Bracket() {
      // The change this write made is not one to read back.
      self.last_sequence_.store(self.GetSequenceNumber());
      self.own_writes_.fetch_sub(1);
    }
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;
  } bracket(*this);
  return place() ? Placement::kPlaced : Placement::kNotPlaced;
}

bool ClipboardInstance::SetText(const CBTextWriteParams& params) {
  if (stopping_) return false;
  const std::uint64_t ticket = NextWriteTicket();
  return RunOnWriteThread([this, ticket, text = TextForClipboard(params)] {
    return PlaceIfNewest(ticket, [&] { return PlaceText(text); }) == Placement::kPlaced;
  });
}

bool ClipboardInstance::SetImage(const CBImageWriteParams& params) {
  if (stopping_ || !images_) return false;
  const std::uint64_t ticket = NextWriteTicket();
  if (params.data.empty()) {
    RunOnWriteThread([this, ticket] {
      return PlaceIfNewest(ticket, [this] { return ClearClipboard(); }) == Placement::kPlaced;
    });
    return false;
  }
  return images_->Submit(ticket, std::make_shared<const Bytes>(params.data));
}

void ClipboardInstance::PlaceImage(std::uint64_t ticket, const ImageToPlace& image) {
  std::function<bool()> place = PrepareImage(image);
  RunOnWriteThread([this, ticket, place = std::move(place)] {
    return PlaceIfNewest(ticket, place) == Placement::kPlaced;
  });
}

}  // namespace zelko
