#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zelko {

// Observers grouped by an integer key (ascending). Notification walks a reference to the
// current vector without holding the lock; changes made while a walk holds it copy the vector
// first. Remove clears the observer's active flag and then waits until no notification is
// inside its callback, so the caller may destroy what the callback uses once Remove returns.
// Remove must not be called from inside the same observer's callback.
template <typename... Args>
class ObserverList {
 public:
  using Callback = std::function<void(Args...)>;

  void Add(int key, int id, Callback callback) {
    auto record = std::make_shared<Record>(id, std::move(callback));
    std::lock_guard lock(mutex_);
    Groups& groups = WritableLocked();
    auto it = std::lower_bound(groups.begin(), groups.end(), key,
                               [](const Group& g, int k) { return g.first < k; });
    if (it == groups.end() || it->first != key) it = groups.insert(it, Group{key, {}});
    it->second.push_back(std::move(record));
  }

  // Returns false when no observer has that id.
  bool Remove(int id) {
    std::shared_ptr<Record> removed;
    {
      std::lock_guard lock(mutex_);
      if (!groups_) return false;
      for (std::size_t g = 0; g < groups_->size() && !removed; ++g) {
        const auto& records = (*groups_)[g].second;
        for (std::size_t r = 0; r < records.size(); ++r) {
          if (records[r]->id != id) continue;
          removed = records[r];
          removed->active.store(false);
          Groups& groups = WritableLocked();
          groups[g].second.erase(groups[g].second.begin() + static_cast<std::ptrdiff_t>(r));
          if (groups[g].second.empty())
            groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(g));
          break;
        }
      }
    }
    if (!removed) return false;
    std::unique_lock wait_lock(removed->mutex);
    removed->idle.wait(wait_lock, [&] { return removed->running.load() == 0; });
    return true;
  }

  void Notify(Args... args) {
    std::shared_ptr<Groups> groups;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      groups = groups_;
    }
    if (!groups) return;
    for (const auto& group : *groups) {
      for (const auto& record : group.second) {
        // Enter first, then look at the flag: a Remove that has cleared the flag and seen no
        // one inside can never be followed by a call.
        // Leaving counts even when the callback throws, so a later Remove still returns.
        Entered entered(*record);
        if (record->active.load()) record->callback(args...);
      }
    }
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  bool Empty() const {
    std::lock_guard lock(mutex_);
    return !groups_ || groups_->empty();
  }

 private:
  struct Record {
    Record(int record_id, Callback cb) : id(record_id), callback(std::move(cb)) {}
    const int id;
    const Callback callback;
    std::atomic<bool> active{true};
    std::atomic<int> running{0};
    std::mutex mutex;
    std::condition_variable idle;
  };
  // One notification inside a record's callback, for the scope.
  class Entered {
   public:
    explicit Entered(Record& record) : record_(record) { record_.running.fetch_add(1); }
    ~Entered() {
      if (record_.running.fetch_sub(1) == 1) {
        std::lock_guard wake_lock(record_.mutex);
        record_.idle.notify_all();
      }
    }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    Record& record_;
  };
  using Group = std::pair<int, std::vector<std::shared_ptr<Record>>>;
  using Groups = std::vector<Group>;

  // Caller holds mutex_. A walk in progress holds its own reference, so copy before writing.
  Groups& WritableLocked() {
    if (!groups_) {
      groups_ = std::make_shared<Groups>();
    } else if (groups_.use_count() > 1) {
      groups_ = std::make_shared<Groups>(*groups_);
    }
    return *groups_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<Groups> groups_;
  bool closed_ = false;
};

}  // namespace zelko
