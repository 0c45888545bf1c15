/*
 * Moves a task between threads as a raw heap pointer in a window message, with one side owning it
 * at a time.
 */
#include "win32/simple_window/ui_task.h"

#include <memory>
#include <utility>

namespace zelko {

bool PostUiTask(HWND window, std::function<void()> task) {
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  if (!PostMessageW(window, kRunUiTaskMessage, 0, reinterpret_cast<LPARAM>(owned.get()))) {
    return false;
  }
  owned.release();  // the window procedure frees it
  return true;
}

void RunPostedUiTask(LPARAM lparam) {
  // Owned before the call, so the task is freed even if it throws.
  std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
  if (task && *task) (*task)();
}

}  // namespace zelko
