#pragma once

// Work handed to the UI thread: other threads post a task to the hidden window, whose window
// procedure runs it.

#include <windows.h>

#include <functional>

namespace zelko {

// The message that carries a task; its LPARAM owns a heap-allocated std::function<void()>.
inline constexpr UINT kRunUiTaskMessage = WM_APP + 1;

// Posts `task` to `window`'s thread. False (and the task dropped, never run) when the window is
// gone or its queue is full. Any thread.
bool PostUiTask(HWND window, std::function<void()> task);

// For the window procedure on kRunUiTaskMessage: runs the posted task and frees it.
void RunPostedUiTask(LPARAM lparam);

}  // namespace zelko
