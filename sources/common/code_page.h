#pragma once

// Windows code page 1252 (Western European), the ANSI code page of Windows in Western locales,
// and the form HTML and RTF cross the wire in unless a computer speaks another page.
//
// A Windows peer reads "HTML Format" and "Rich Text Format" as bytes in its ANSI code page and
// puts them on the wire as that text in UTF-8; it encodes received text back to ANSI bytes
// before it writes them to its clipboard. "HTML Format" itself holds UTF-8, so in 1252 an "é"
// (C3 A9) crosses as the two characters U+00C3 U+00A9. Peers whose ANSI code page is another
// one (Cyrillic 1251, the East Asian double-byte pages, ...) send other characters for bytes
// above 0x7F: sync/markup_code_page.h chooses the page this computer speaks, and these two
// functions are its fast path and its fallback.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelko {

inline constexpr std::uint32_t kWesternCodePage = 1252;

// Each byte as its 1252 character, in UTF-8. The five bytes that 1252 leaves undefined (0x81,
// 0x8D, 0x8F, 0x90, 0x9D) become U+0081, U+008D, U+008F, U+0090 and U+009D, as Windows'
// MultiByteToWideChar does; so every byte string has a form, and the result is always valid.
std::string Cp1252ToUtf8(std::string_view bytes);

// The reverse: each character as its 1252 byte. A character that 1252 cannot hold, and each
// byte of `utf8` that does not begin a well-formed sequence, becomes '?', WideCharToMultiByte's
// default character. Cp1252ToUtf8 followed by this gives the original bytes back.
std::string Utf8ToCp1252(std::string_view utf8);

}  // namespace zelko
