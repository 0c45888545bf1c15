#include "win32/clipboard_windows/clipboard_instance_windows.h"

namespace zelko {

ClipboardInstanceWindows::ClipboardInstanceWindows(ThreadPool& pool, ConfigManager& config,
                                                   HWND window)
    : pool_(pool), config_(config), window_(window) {}

ClipboardInstanceWindows::~ClipboardInstanceWindows() = default;

bool ClipboardInstanceWindows::Initialize() {
  initialized_ = true;
  return true;
}

std::int32_t ClipboardInstanceWindows::GetSequenceNumber() const {
  return static_cast<std::int32_t>(GetClipboardSequenceNumber());
}

bool ClipboardInstanceWindows::SetText(const CBTextWriteParams&) { return false; }
bool ClipboardInstanceWindows::SetImage(const CBImageWriteParams&) { return false; }
bool ClipboardInstanceWindows::SetAudio(const CBAudioWriteParams&) { return false; }
bool ClipboardInstanceWindows::SetFiles(const std::vector<CBRemoteFileEntry>&) { return false; }
void ClipboardInstanceWindows::ProcessClipboardChanged() {}
void ClipboardInstanceWindows::Stop() {}

}  // namespace zelko
