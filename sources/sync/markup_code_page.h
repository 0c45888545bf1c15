#pragma once

// The code page in which the HTML and RTF forms of text cross the wire: each byte of the
// clipboard's "HTML Format" or "Rich Text Format" is sent as the character it stands for in
// that page, and turned back into that byte on receipt (common/code_page.h says why). Both ends
// must read the same page for the bytes to come back as they left; one page per process, chosen
// once when the sync manager is made.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelko {

// The page the "html_code_page" setting names (`configured`, 0 when none) if this system
// converts it, else the system's own (platform/code_pages.h: Windows its ANSI code page, Linux
// 1252), else 1252. A page named but not convertible here is said once, as a warning.
std::uint32_t ChooseMarkupCodePage(std::uint32_t configured);

// The bytes as they cross, in UTF-8. 1252 is converted by the core's own table; a conversion
// that fails (a page the system stopped converting, a call that fails) reads the bytes in 1252
// instead, in which every byte has a character: the markup still reaches the peer whole, in the
// form older peers send, and reads right on a Western system.
std::string MarkupToWire(std::string_view bytes, std::uint32_t code_page);

// The bytes a peer's markup stands for, to be written to the clipboard (before anyone reads a
// CF_HTML header). Characters the page cannot hold become '?'; a failed conversion falls back
// to 1252 as above.
std::string MarkupFromWire(std::string_view utf8, std::uint32_t code_page);

}  // namespace zelko
