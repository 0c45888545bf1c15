#include <windows.h>

#include <climits>
#include <string>

#include "common/text.h"
#include "platform/code_pages.h"

namespace zelko {

namespace {

// `utf8` with '?' for each byte that begins no well-formed sequence and, unless the page holds
// characters beyond the BMP, for each of those too (WideCharToMultiByte would give one '?' per
// half of its surrogate pair): one '?' per character the page cannot hold, as on Linux.
std::string QuestionMarksForWhatThePageCannotHold(std::string_view utf8, bool beyond_bmp) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t character = 0;
    const std::size_t length = DecodeUtf8At(utf8, i, &character);
    if (length == 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    if (character > 0xFFFF && !beyond_bmp) {
      out.push_back('?');
    } else {
      out.append(utf8.substr(i, length));
    }
    i += length;
  }
  return out;
}

// Only the pages of up to four bytes a character (UTF-8, GB 18030) reach beyond the BMP.
bool HoldsBeyondBmp(std::uint32_t code_page) {
  CPINFO info{};
  return ::GetCPInfo(code_page, &info) && info.MaxCharSize > 2;
}

}  // namespace

std::uint32_t SystemMarkupCodePage() { return ::GetACP(); }

bool CanConvertCodePage(std::uint32_t code_page) {
  // 0 to 3 name "the current" pages and 42 the symbol page, none of them a page of its own.
  if (code_page <= CP_THREAD_ACP || code_page == CP_SYMBOL || code_page > 0xFFFF) return false;
  return ::IsValidCodePage(code_page) != 0;
}

std::optional<std::string> CodePageToUtf8(std::uint32_t code_page, std::string_view bytes) {
  if (!CanConvertCodePage(code_page) || bytes.size() > INT_MAX) return std::nullopt;
  if (bytes.empty()) return std::string();
  const int length = static_cast<int>(bytes.size());
  // No MB_ERR_INVALID_CHARS: a sequence the page does not define becomes its default character,
  // as a Windows peer reading the same bytes gets.
  const int units = ::MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
  if (units <= 0) return std::nullopt;
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  if (::MultiByteToWideChar(code_page, 0, bytes.data(), length,
                            reinterpret_cast<wchar_t*>(wide.data()), units) != units) {
    return std::nullopt;
  }
  std::string utf8 = Utf16ToUtf8(wide);
  if (utf8.empty()) return std::nullopt;  // a lone surrogate: not text any peer can take
  return utf8;
}

std::optional<std::string> Utf8ToCodePage(std::uint32_t code_page, std::string_view utf8) {
  if (!CanConvertCodePage(code_page) || utf8.size() > INT_MAX) return std::nullopt;
  if (utf8.empty()) return std::string();
  const std::u16string wide =
      Utf8ToUtf16(QuestionMarksForWhatThePageCannotHold(utf8, HoldsBeyondBmp(code_page)));
  if (wide.empty() || wide.size() > INT_MAX) return std::nullopt;
  const auto* units = reinterpret_cast<const wchar_t*>(wide.data());
  const int length = static_cast<int>(wide.size());
  // Without best fit, a character the page lacks becomes '?' rather than a look-alike (a
  // full-width '<' would otherwise become markup). UTF-8 and a few other pages take neither the
  // flag nor a default character: they are asked again without.
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  const char* default_char = "?";
  int bytes =
      ::WideCharToMultiByte(code_page, flags, units, length, nullptr, 0, default_char, nullptr);
  if (bytes <= 0 &&
      (::GetLastError() == ERROR_INVALID_FLAGS || ::GetLastError() == ERROR_INVALID_PARAMETER)) {
    flags = 0;
    default_char = nullptr;
    bytes = ::WideCharToMultiByte(code_page, flags, units, length, nullptr, 0, nullptr, nullptr);
  }
  if (bytes <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  if (::WideCharToMultiByte(code_page, flags, units, length, out.data(), bytes, default_char,
                            nullptr) != bytes) {
    return std::nullopt;
  }
  return out;
}

}  // namespace zelko
