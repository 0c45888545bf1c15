#include "win32/os_access_win32/wide_text.h"

#include "common/text.h"

namespace zelko {

// wchar_t is UTF-16 on Windows, so the core's converters do the work.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring Utf8ToWide(std::string_view utf8) {
  const std::u16string wide = Utf8ToUtf16(utf8);
  return {wide.begin(), wide.end()};
}

std::string WideToUtf8(std::wstring_view wide) {
  const std::u16string utf16(wide.begin(), wide.end());
  return Utf16ToUtf8(utf16);
}

}  // namespace zelko
