#pragma once

// Windows peers exchange HTML in the CF_HTML form: a "Version:… StartHTML:… EndHTML:…
// StartFragment:… EndFragment:…" header whose numbers are byte offsets into the UTF-8 text,
// then the markup with the selection between StartFragment/EndFragment comments.

#include <string>
#include <string_view>

namespace zelko {

// Wraps markup into the CF_HTML form. A document with a <body> keeps its own structure, the
// body's content being the fragment; bare markup is put into a minimal document.
std::string WrapCfHtml(std::string_view html);

// The markup inside a CF_HTML text (from StartHTML to EndHTML, or the fragment when only that
// is given); text without a valid CF_HTML header is returned unchanged.
std::string StripCfHtml(std::string_view text);

}  // namespace zelko
