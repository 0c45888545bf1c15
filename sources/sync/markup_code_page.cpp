/*
 * Settles on one code page for clipboard markup, then carries markup bytes to UTF-8 and back
 * through it. ChooseMarkupCodePage tries the configured page, the system's and finally 1252, and
 * what it returns is meant to be passed as code_page to MarkupToWire and MarkupFromWire. Those two
 * share a single warn-once flag.
 */
#include "sync/markup_code_page.h"

#include <atomic>

#include "common/code_page.h"
#include "common/logging.h"
#include "platform/code_pages.h"

namespace zelko {

namespace {

bool Converts(std::uint32_t code_page) {
  return code_page == kWesternCodePage || CanConvertCodePage(code_page);
}

// A conversion that fails once will fail for every event after it: one line is enough.
void WarnFallbackOnce(std::uint32_t code_page) {
  // One flag serves both directions. exchange returns the old value, so when two threads fail at
  // the same moment only one of them logs.
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    LOG_WARN("ClipboardSyncManager: HTML or RTF could not be converted in code page {}; read as {}",
             code_page, kWesternCodePage);
  }
}

}  // namespace

std::uint32_t ChooseMarkupCodePage(std::uint32_t configured) {
  if (configured != 0) {
    if (Converts(configured)) {
      LOG_INFO("ClipboardSyncManager: HTML and RTF cross in code page {} (set)", configured);
      return configured;
    }
    LOG_WARN("ClipboardSyncManager: code page {} cannot be converted on this system", configured);
  }
  const std::uint32_t system = SystemMarkupCodePage();
  if (Converts(system)) {
    LOG_INFO("ClipboardSyncManager: HTML and RTF cross in code page {}", system);
    return system;
  }
  LOG_WARN("ClipboardSyncManager: the system's code page {} cannot be converted; {} is used",
           system, kWesternCodePage);
  return kWesternCodePage;
}

std::string MarkupToWire(std::string_view bytes, std::uint32_t code_page) {
  if (code_page != kWesternCodePage) {
    if (auto utf8 = CodePageToUtf8(code_page, bytes)) return std::move(*utf8);
    WarnFallbackOnce(code_page);
  }
  // Reached directly for 1252 and after a failed conversion for other pages, so callers have no
  // error to handle.
  return Cp1252ToUtf8(bytes);
}

std::string MarkupFromWire(std::string_view utf8, std::uint32_t code_page) {
  if (code_page != kWesternCodePage) {
    if (auto bytes = Utf8ToCodePage(code_page, utf8)) return std::move(*bytes);
    WarnFallbackOnce(code_page);
  }
  return Utf8ToCp1252(utf8);
}

}  // namespace zelko
