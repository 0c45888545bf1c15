#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "clipboard/clipboard_model.h"
#include "common/observer_list.h"

namespace zelko {

using ClipboardObserver = std::function<void(const CBSnapshotData&)>;

// The local clipboard as the rest of the program sees it. The base class owns the observer
// bookkeeping; backends read and write the system clipboard and call NotifyObservers.
class ClipboardInstance {
 public:
  virtual ~ClipboardInstance() = default;

  virtual bool Initialize() = 0;
  virtual void Reserved() {}
  virtual bool IsInitialized() const = 0;
  virtual std::uint32_t GetCapabilities() const = 0;
  virtual std::int32_t GetSequenceNumber() const = 0;

  // Ids start at 10 and are never 0; after 0xDEADBEEE they start again at 10.
  virtual std::int32_t AddObserver(ClipboardObserver observer);
  // Returns only when no notification is inside that observer's callback any longer. Must not
  // be called from inside the same observer's callback.
  virtual void RemoveObserver(std::int32_t id);

  virtual bool SetText(const CBTextWriteParams& params) = 0;
  virtual bool SetImage(const CBImageWriteParams& params) = 0;
  virtual bool SetAudio(const CBAudioWriteParams& params) = 0;
  virtual bool SetFiles(const std::vector<CBRemoteFileEntry>& files) = 0;

  // Lets tests reach the id wrap-around without three billion subscriptions.
  void SetNextObserverIdForTesting(std::int32_t id) {
    std::lock_guard lock(instance_mutex_);
    next_observer_id_ = id;
  }

 protected:
  // Calls every observer, in ascending id order, on the calling thread.
  void NotifyObservers(const CBSnapshotData& snapshot) { observers_.Notify(snapshot); }
  // Stops all further notifications (used at shutdown).
  void CloseObservers() { observers_.Close(); }
  // Runs the body of a read job, logging under `who` whatever it throws (a library call that
  // throws on a file name, an observer that throws, memory refused): the job must always go on
  // to clear or requeue its pending flag, or no change would ever be read again.
  static void RunReadGuarded(std::string_view who, const std::function<void()>& read);

  // Guards the id counter; backends may also use it for their own small state.
  std::mutex instance_mutex_;

 private:
  std::int32_t next_observer_id_ = 10;
  ObserverList<const CBSnapshotData&> observers_;
};

}  // namespace zelko
