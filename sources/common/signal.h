#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zelko {

// A thread-safe list of callbacks. Emit copies the list under the mutex and calls every
// callback in connection order on the emitting thread, outside the mutex, so a callback may
// connect further callbacks or emit other signals.
template <typename... Args>
class Signal {
 public:
  using Slot = std::function<void(Args...)>;

  struct Connection {
    std::size_t id = 0;
  };

  Connection Connect(Slot slot) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<std::vector<Entry>>(slots_ ? *slots_ : std::vector<Entry>{});
    next->push_back(Entry{++last_id_, std::move(slot)});
    slots_ = std::move(next);
    return Connection{last_id_};
  }

  void Disconnect(Connection connection) {
    std::lock_guard lock(mutex_);
    if (!slots_) return;
    auto next = std::make_shared<std::vector<Entry>>(*slots_);
    std::erase_if(*next, [&](const Entry& e) { return e.id == connection.id; });
    slots_ = std::move(next);
  }

  void Emit(Args... args) const {
    std::shared_ptr<const std::vector<Entry>> snapshot;
    {
      std::lock_guard lock(mutex_);
      snapshot = slots_;
    }
    if (!snapshot) return;
    for (const auto& entry : *snapshot) entry.slot(args...);
  }

 private:
  struct Entry {
    std::size_t id;
    Slot slot;
  };

  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<Entry>> slots_;
  std::size_t last_id_ = 0;
};

}  // namespace zelko
