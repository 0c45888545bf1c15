#pragma once

// Windows code pages on this system: which one the HTML and RTF forms of text cross the wire
// in when the user names none, and the conversions to and from UTF-8 (the core's own 1252 table
// in common/code_page.h is the fast path; sync/markup_code_page.h chooses and falls back).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelko {

// Windows: the system's ANSI code page, the one in which every Windows peer set up in the same
// language reads its clipboard's bytes. Linux: 1252, the page of Western Windows systems (a
// Linux computer cannot learn which page its Windows peers use).
std::uint32_t SystemMarkupCodePage();

// Whether the two conversions below handle `code_page` here. Linux converts the pages the
// "html_code_page" setting offers (kHtmlCodePages), from tables built once from glibc's iconv,
// with each byte Windows leaves undefined read as the C1 control of the same number, as Windows
// reads it; Windows converts every page the system has.
bool CanConvertCodePage(std::uint32_t code_page);

// `bytes` read in `code_page`, as UTF-8 (always valid); nullopt when the page cannot be
// converted here or the system's conversion fails. An empty input gives an empty string.
std::optional<std::string> CodePageToUtf8(std::uint32_t code_page, std::string_view bytes);

// `utf8` in `code_page`: each character the page cannot hold, and each byte of `utf8` that does
// not begin a well-formed sequence, becomes '?' (never a look-alike: a full-width '<' must not
// turn into markup); nullopt as above.
std::optional<std::string> Utf8ToCodePage(std::uint32_t code_page, std::string_view utf8);

}  // namespace zelko
