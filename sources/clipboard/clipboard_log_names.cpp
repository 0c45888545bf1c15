/*
 * Keeps two process-wide name pointers in atomics, so any thread can load them; the strings are
 * held by address and not copied.
 */
#include "clipboard/clipboard_log_names.h"

#include <atomic>

namespace zelko {
namespace {

std::atomic<const char*> g_reader{"Clipboard"};
std::atomic<const char*> g_writer{"Clipboard"};

}  // namespace

void SetClipboardLogNames(const char* reader, const char* writer) {
  g_reader.store(reader);
  g_writer.store(writer);
}

const char* ClipboardReaderLogName() { return g_reader.load(); }

const char* ClipboardWriterLogName() { return g_writer.load(); }

}  // namespace zelko
