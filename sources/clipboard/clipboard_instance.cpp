#include "clipboard/clipboard_instance.h"

#include <exception>

#include "common/logging.h"

namespace zelko {

namespace {
constexpr std::int64_t kFirstObserverId = 10;
constexpr std::int64_t kObserverIdWrap = 0xDEADBEEF;
}  // namespace

std::int32_t ClipboardInstance::AddObserver(ClipboardObserver observer) {
  std::int32_t id;
  {
    std::lock_guard lock(instance_mutex_);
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

void ClipboardInstance::RunReadGuarded(std::string_view who, const std::function<void()>& read) {
  try {
    read();
  } catch (const std::exception& error) {
    LOG_ERROR("{}: the read job failed: {}", who, error.what());
  } catch (...) {
    LOG_ERROR("{}: the read job failed", who);
  }
}

}  // namespace zelko
