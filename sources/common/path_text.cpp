#include "common/path_text.h"

#include "common/text.h"

namespace zelko {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Byte paths (Linux) are taken as they are.
[[maybe_unused]] bool NativeToUtf8(std::string_view native, bool, std::string& out) {
  out.assign(native);
  return true;
}

// Wide paths (Windows): UTF-16, or UTF-32 where wchar_t is wider. With `replace`, a unit that pairs
// with nothing becomes U+FFFD; without, it fails the conversion.
[[maybe_unused]] bool NativeToUtf8(std::wstring_view native, bool replace, std::string& out) {
  out.clear();
  out.reserve(native.size());
  for (std::size_t i = 0; i < native.size(); ++i) {
    auto cp = static_cast<char32_t>(native[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < native.size() &&
        static_cast<char32_t>(native[i + 1]) >= 0xDC00 &&
        static_cast<char32_t>(native[i + 1]) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(native[i + 1]) - 0xDC00);
      ++i;
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      if (!replace) return false;
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return true;
}

}  // namespace

std::optional<std::string> PathToUtf8(const std::filesystem::path& path) {
  std::string out;
  if (!NativeToUtf8(path.native(), false, out)) return std::nullopt;
  return out;
}

std::string PathForLog(const std::filesystem::path& path) {
  std::string out;
  NativeToUtf8(path.native(), true, out);
  return out;
}

}  // namespace zelko
