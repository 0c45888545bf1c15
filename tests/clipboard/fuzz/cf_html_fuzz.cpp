// HTML as a peer could send it, through the CF_HTML header parser (which must only ever return
// a piece of its input) and the wrapper (whose offsets must point into its own output).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "clipboard/cf_html.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string stripped = zelko::StripCfHtml(input);
  Check(input.find(stripped) != std::string_view::npos);

  const std::string wrapped = zelko::WrapCfHtml(input);
  std::size_t start_html = 0, end_html = 0, start_fragment = 0, end_fragment = 0;
  Check(std::sscanf(wrapped.c_str(),
                    "Version:0.9\r\nStartHTML:%zu\r\nEndHTML:%zu\r\nStartFragment:%zu\r\n"
                    "EndFragment:%zu\r\n",
                    &start_html, &end_html, &start_fragment, &end_fragment) == 4);
  Check(start_html <= start_fragment && start_fragment <= end_fragment &&
        end_fragment <= end_html && end_html == wrapped.size());
  // The fragment is the input's body (or the whole input), unchanged.
  Check(input.find(std::string_view(wrapped).substr(
            start_fragment, end_fragment - start_fragment)) != std::string_view::npos);
  // Stripping gives back the wrapped document from StartHTML on.
  Check(zelko::StripCfHtml(wrapped) == std::string_view(wrapped).substr(start_html));
  return 0;
}
