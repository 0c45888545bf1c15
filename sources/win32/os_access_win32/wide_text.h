#pragma once

#include <string>
#include <string_view>

namespace zelko {

// UTF-8 <-> UTF-16 for the wide Windows calls. Invalid input becomes U+FFFD, never an error.
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

}  // namespace zelko
