#pragma once

// The component names that the shared clipboard code (reading content, file lists, images for
// the clipboard, received lists) logs under. Each backend names its own reading and writing
// components, so a line reads the same whichever code wrote it; the backend sets them once,
// before it reads or writes. Until then both are "Clipboard".

namespace zelko {

// `reader` and `writer` must live as long as the program (string literals).
void SetClipboardLogNames(const char* reader, const char* writer);
// The component that reads the clipboard (and walks copied folders).
const char* ClipboardReaderLogName();
// The component that places content on the clipboard (and checks received lists).
const char* ClipboardWriterLogName();

}  // namespace zelko
